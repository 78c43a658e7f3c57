/*
 * Checks the WAL entry codec by encoding and decoding entries in its binary and JSON forms. One
 * set of sample entries goes through both forms and back, while other tests compare encoded output
 * with literal bytes or text, so that a change to the stored layout fails even when encoder and
 * decoder still agree with each other. The remaining tests feed hand-written input to the decoder,
 * and settle what it tolerates, what it reads as an unknown operation and what it refuses with
 * IoError. The tests share no state, so they can run in any order.
 */
#include "storage/wal_entry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "common/error.h"

namespace varnoke {
namespace {

using std::string_literals::operator""s;

// One entry of every kind with its op byte.
struct Sample {
  WalEntry entry;
  // Expected first byte of the binary form. It is written out by hand instead of being taken from
  // WalOp, so renumbering an operation shows up as a failure.
  std::uint8_t op_byte;
};

// Builds the entries for the round-trip test. CreateIndex appears with no options, with all three,
// and with only the metric set to 0; the last one shows that a present zero stays distinct from an
// absent value. The op bytes do not follow the list order: UnlinkWhere is 14 and UpdateEdge 15,
// although they stand next to Unlink at 4. A new kind of entry needs a row here to be covered.
std::vector<Sample> samples() {
  return {
      {wal::Put{"users/1", R"({"name":"Ann"})"}, 0},
      {wal::Remove{"users/1"}, 1},
      {wal::Link{"a/1", "b/2", "knows"}, 2},
      {wal::LinkMeta{"a/1", "b/2", "knows", R"({"since":2020})"}, 3},
      {wal::Unlink{"a/1", "b/2", "knows"}, 4},
      {wal::UnlinkWhere{"a/1", "b/2", "knows", R"({"w":1})"}, 14},
      {wal::UpdateEdge{"a/1", "b/2", "knows", R"({"w":1})", R"({"w":2})"}, 15},
      {wal::CreateTable{"users", R"({"collection":"users"})"}, 5},
      {wal::PutVector{"users/1", "emb", {0.5f, -2.25f, 1.0f}}, 6},
      {wal::CreateIndex{"users", "btree", {"age", "name"}}, 7},
      {wal::CreateIndex{"users", "hnsw", {"emb"}, {32, 100, 3}}, 7},
      {wal::CreateIndex{"users", "hnsw", {"emb"}, {std::nullopt, std::nullopt, 0}}, 7},
      {wal::DropTable{"users"}, 8},
      {wal::DropIndex{"users", "btree", "age"}, 9},
      {wal::AlterTable{"users", R"({"AddColumn":{}})"}, 10},
      {wal::Update{"[\"One\"]", "[]", -1700000000000}, 13},
      {wal::TxnBegin{}, 11},
      {wal::TxnEnd{}, 12},
      {wal::Unknown{}, 255},
  };
}

TEST(WalEntryCodec, EveryKindRoundTripsInBothForms) {
  for (const auto& s : samples()) {
    // Names the operation in a failure message, since all samples run through the same assertions.
    SCOPED_TRACE(std::string(wal_op_tag(s.entry.op())));
    std::string binary = encode_wal_entry(s.entry, WalFormat::Binary);
    // The cast matters for Unknown: where char is signed, byte 0xFF would otherwise compare as -1
    // and not as 255.
    EXPECT_EQ(static_cast<std::uint8_t>(binary[0]), s.op_byte);
    EXPECT_EQ(decode_wal_entry(binary, WalFormat::Binary), s.entry);
    std::string json = encode_wal_entry(s.entry, WalFormat::Json);
    // The JSON form stays on one line, so line breaks inside text have to be escaped.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the encoder must write "op" as the first key, though the decoder accepts it anywhere.
    EXPECT_EQ(json.rfind("{\"op\":\"" + std::string(wal_op_tag(s.entry.op())) + "\"", 0), 0u) << json;
    EXPECT_EQ(decode_wal_entry(json, WalFormat::Json), s.entry);
  }
}

TEST(WalEntryCodec, BinaryBytes) {
  // Text is stored as a 32-bit little-endian length and then its bytes: op 1, length 3, "a/b". The
  // s suffix keeps the whole literal; as a plain C string it would end at the first zero byte.
  EXPECT_EQ(encode_wal_entry(wal::Remove{"a/b"}, WalFormat::Binary), "\x01\x03\x00\x00\x00\x61\x2F\x62"s);
  EXPECT_EQ(encode_wal_entry(wal::TxnEnd{}, WalFormat::Binary), "\x0C"s);
  EXPECT_EQ(encode_wal_entry(wal::Unknown{}, WalFormat::Binary), "\xFF"s);
  // now_ms follows the two texts as a signed 64-bit little-endian value, so -2 becomes FE and
  // seven FF bytes.
  EXPECT_EQ(encode_wal_entry(wal::Update{"s", "u", -2}, WalFormat::Binary),
            "\x0D\x01\x00\x00\x00s\x01\x00\x00\x00u\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s);
  // The literal is split before "a/b" because a hex escape takes every hex digit that follows:
  // "\x00a" would be one byte of value 0x0A. An empty vector still writes its element count of
  // zero.
  EXPECT_EQ(encode_wal_entry(wal::PutVector{"a/b", "v", {}}, WalFormat::Binary),
            "\x06\x03\x00\x00\x00"
            "a/b\x01\x00\x00\x00v\x00\x00\x00\x00"s);
  // Elements are raw 32-bit floats in little-endian order: 1.0f is 0x3F800000, stored as 00 00 80
  // 3F.
  EXPECT_EQ(encode_wal_entry(wal::PutVector{"a/b", "v", {1.0f}}, WalFormat::Binary),
            "\x06\x03\x00\x00\x00"
            "a/b\x01\x00\x00\x00v\x01\x00\x00\x00\x00\x00\x80\x3F"s);
  // With no option set, the entry ends right after the field count; no empty flags byte is
  // written.
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "btree", {}}, WalFormat::Binary),
            "\x07\x01\x00\x00\x00"
            "c\x05\x00\x00\x00"
            "btree\x00\x00\x00\x00"s);
  // The field count comes first, here 2, and then each name with its own length: 1 for "x" and 2
  // for "yz".
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "m", {"x", "yz"}}, WalFormat::Binary),
            "\x07\x01\x00\x00\x00"
            "c\x01\x00\x00\x00m\x02\x00\x00\x00\x01\x00\x00\x00x\x02\x00\x00\x00yz"s);
  // Options follow the fields: flags (1 m, 2 ef_construction, 4 metric), then the values they name.
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "hnsw", {}, {8, std::nullopt, 1}}, WalFormat::Binary),
            "\x07\x01\x00\x00\x00"
            "c\x04\x00\x00\x00"
            "hnsw\x00\x00\x00\x00\x05\x08\x00\x00\x00\x00\x00\x00\x00\x01"s);
  // 300 is 0x012C, hence 2C 01 and six zero bytes.
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "hnsw", {}, {std::nullopt, 300, std::nullopt}}, WalFormat::Binary),
            "\x07\x01\x00\x00\x00"
            "c\x04\x00\x00\x00"
            "hnsw\x00\x00\x00\x00\x02\x2C\x01\x00\x00\x00\x00\x00\x00"s);
}

TEST(WalEntryCodec, BinaryHighOpBytesReadAsUnknown) {
  // 0x10 is the first value above the highest op byte of a real entry, 15. Whatever follows an
  // unknown op byte is not examined, so a log holding an unfamiliar operation can still be read
  // past it.
  for (std::string payload : {"\x10"s, "\xC8garbage"s, "\xFF\x01\x02"s}) {
    EXPECT_EQ(decode_wal_entry(payload, WalFormat::Binary).op(), WalOp::Unknown);
  }
}

TEST(WalEntryCodec, BinaryRejectsDamage) {
  // Each payload starts with a valid op byte and breaks later, apart from the empty one. For
  // example, the first remove claims 5 bytes of text where 3 follow, and the vector claims two
  // elements but holds one. The huge field count has to fail as ordinary damage, with no names
  // behind it.
  const std::string cases[] = {
      ""s,  // empty
      "\x01\x05\x00\x00\x00"
      "a/b"s,                                                                   // text length past the end
      "\x01\x02\x00\x00"s,                                                      // length cut short
      "\x01\x02\x00\x00\x00\xC3\x28"s,                                          // invalid UTF-8
      "\x01\x02\x00\x00\x00\xED\xA0"s,                                          // cut surrogate
      "\x0D\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03"s,                      // now_ms cut short
      "\x06\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x80\x3F"s,  // vector cut short
      "\x07\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF"s,                  // huge field count
  };
  // CreateIndex options that are cut short, name unknown settings or hold values out of bounds.
  const std::string index =
      "\x07\x01\x00\x00\x00"
      "c\x04\x00\x00\x00"
      "hnsw\x00\x00\x00\x00"s;
  // Settings m and ef_construction are stored in eight bytes, so these are the values 1 and 8
  // ready to append after a flags byte.
  const std::string u64_1 = "\x01\x00\x00\x00\x00\x00\x00\x00"s;
  const std::string u64_8 = "\x08\x00\x00\x00\x00\x00\x00\x00"s;
  // The prefix alone is a complete entry without options, so each failure comes from what is
  // added. Bounds are tested one step outside: 01 08 is 0x0801, or 2049, against a limit of 2048
  // for m, and A1 86 01 is 0x0186A1, or 100001. A flags byte of zero is refused because an entry
  // without options must leave the byte out.
  const std::string option_cases[] = {
      index + "\x00"s,                                  // no setting flagged
      index + "\x08"s,                                  // unknown flag
      index + "\x01\x08\x00\x00"s,                      // m cut short
      index + "\x01"s + u64_1,                          // m below 2
      index + "\x01\x01\x08\x00\x00\x00\x00\x00\x00"s,  // m above 2048
      index + "\x02\x00\x00\x00\x00\x00\x00\x00\x00"s,  // ef_construction 0
      index + "\x02\xA1\x86\x01\x00\x00\x00\x00\x00"s,  // ef_construction 100001
      index + "\x04\x04"s,                              // no such metric
      index + "\x04"s,                                  // metric missing
      index + "\x05"s + u64_8,                          // metric flagged, not there
      index + "\x01"s + u64_8 + "x",                    // bytes after the options
  };
  for (const auto& payload : option_cases) {
    try {
      decode_wal_entry(payload, WalFormat::Binary);
      // Reached only when decoding returned normally. An exception other than IoError is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "accepted " << testing::PrintToString(payload);
    } catch (const IoError& e) {
      // All kinds of damage give the same message, so callers cannot tell them apart by text.
      EXPECT_STREQ(e.what(), "bad binary WAL frame");
    }
  }
  for (const auto& payload : cases) {
    try {
      decode_wal_entry(payload, WalFormat::Binary);
      ADD_FAILURE() << "accepted " << testing::PrintToString(payload);
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "bad binary WAL frame");
    }
  }
}

TEST(WalEntryCodec, BinaryIgnoresBytesAfterLastField) {
  // Decoding stops after now_ms and leaves "extra" unread. CreateIndex differs: bytes after its
  // fields are read as options, and bytes after those options are refused.
  std::string payload = encode_wal_entry(wal::Update{"s", "u", 7}, WalFormat::Binary) + "extra";
  EXPECT_EQ(decode_wal_entry(payload, WalFormat::Binary), WalEntry(wal::Update{"s", "u", 7}));
}

TEST(WalEntryCodec, BinaryKeepsNonFiniteVectorBits) {
  // A quiet NaN with extra low bits set, so that replacing it with a standard NaN on the way would
  // be noticed.
  float nan_with_payload = std::bit_cast<float>(0x7FC01234u);
  WalEntry entry = wal::PutVector{"a/b", "v", {nan_with_payload, std::numeric_limits<float>::infinity(), -0.0f}};
  WalEntry back = decode_wal_entry(encode_wal_entry(entry, WalFormat::Binary), WalFormat::Binary);
  // NaN never equals itself under ordinary float comparison, so this passes only if entry equality
  // handles NaN elements differently.
  EXPECT_EQ(back, entry);
  // Looks at the bits directly, so the check does not depend on how entry equality treats NaN.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<wal::PutVector>(back.value).data[0]), 0x7FC01234u);
}

TEST(WalEntryCodec, JsonText) {
  EXPECT_EQ(encode_wal_entry(wal::Link{"a/1", "b/2", "knows"}, WalFormat::Json),
            R"({"op":"link","from":"a/1","to":"b/2","edge_type":"knows"})");
  EXPECT_EQ(encode_wal_entry(wal::TxnBegin{}, WalFormat::Json), R"({"op":"txn_begin"})");
  // Whole numbers keep a decimal part, so 1.0f is written 1.0.
  EXPECT_EQ(encode_wal_entry(wal::PutVector{"a/1", "v", {0.5f, 1.0f, -2.25f}}, WalFormat::Json),
            R"({"op":"put_vector","slug":"a/1","field":"v","data":[0.5,1.0,-2.25]})");
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "btree", {"a", "b"}}, WalFormat::Json),
            R"({"op":"create_index","collection":"c","method":"btree","fields":["a","b"]})");
  // Metrics are numbers in the entry but names in JSON: 2 is written "Dot", and 1 below is written
  // "L2". Unset settings are left out, and "options" disappears altogether when none is set.
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "hnsw", {"v"}, {8, 64, 2}}, WalFormat::Json),
            R"({"op":"create_index","collection":"c","method":"hnsw","fields":["v"],)"
            R"("options":{"m":8,"ef_construction":64,"metric":"Dot"}})");
  EXPECT_EQ(encode_wal_entry(wal::CreateIndex{"c", "hnsw", {"v"}, {std::nullopt, std::nullopt, 1}}, WalFormat::Json),
            R"({"op":"create_index","collection":"c","method":"hnsw","fields":["v"],"options":{"metric":"L2"}})");
  EXPECT_EQ(encode_wal_entry(wal::Update{"[]", "{}", -5}, WalFormat::Json),
            R"({"op":"update","steps_json":"[]","updates_json":"{}","now_ms":-5})");
}

TEST(WalEntryCodec, JsonEscapesText) {
  WalEntry entry = wal::Remove{"q\"\n\xC3\xA9/\x7F\x01\b\\"};
  std::string json = encode_wal_entry(entry, WalFormat::Json);
  EXPECT_EQ(json, "{\"op\":\"remove\",\"slug\":\"q\\\"\\n\xC3\xA9/\x7F\\u0001\\b\\\\\"}");
  EXPECT_EQ(decode_wal_entry(json, WalFormat::Json), entry);
}

// Non-finite elements must read back: NaN is written null and infinities as numbers beyond f32.
TEST(WalEntryCodec, JsonVectorWithNonFiniteElementsReadsBack) {
  const float inf = std::numeric_limits<float>::infinity();
  WalEntry entry = wal::PutVector{"a/1", "v", {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 2.0f}};
  std::string json = encode_wal_entry(entry, WalFormat::Json);
  // JSON has no literal for infinity or NaN. 1e39 is a valid JSON number above the largest 32-bit
  // float, about 3.4e38, so it becomes infinity again when narrowed.
  EXPECT_EQ(json, R"({"op":"put_vector","slug":"a/1","field":"v","data":[null,1e39,-1e39,2.0]})");
  WalEntry back = decode_wal_entry(json, WalFormat::Json);
  const auto& data = std::get<wal::PutVector>(back.value).data;
  // Stops the test on a wrong size, since the lines below index the vector.
  ASSERT_EQ(data.size(), 4u);
  // Only NaN-ness is checked, because null cannot carry the original NaN bits.
  EXPECT_TRUE(std::isnan(data[0]));
  EXPECT_EQ(data[1], inf);
  EXPECT_EQ(data[2], -inf);
  EXPECT_EQ(data[3], 2.0f);
}

TEST(WalEntryCodec, JsonAccepts) {
  struct Case {
    std::string text;
    WalEntry expected;
  };
  // Keys may come in any order, contain escapes, and be accompanied by unknown keys, which are
  // skipped. An unrecognised op gives Unknown without its other fields being checked, as with the
  // numeric slug under "compact"; op names are case-sensitive. An array lists the op and then the
  // fields by position, and may omit the options. The limits themselves are accepted: m of 2,
  // ef_construction of 100000 and the largest 64-bit now_ms.
  const Case cases[] = {
      {R"({"slug":"a/b","op":"remove"})", wal::Remove{"a/b"}},
      {R"({"op":"remove","x":[1,{"y":null}],"slug":"a/b","op2":"put"})", wal::Remove{"a/b"}},
      {R"({"op":"compact","slug":1})", wal::Unknown{}},
      {R"({"op":"unknown"})", wal::Unknown{}},
      {R"({"op":"PUT","slug":"a","payload":"{}"})", wal::Unknown{}},
      {R"({"op":"txn_begin","n":5})", wal::TxnBegin{}},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-5})", wal::Update{"[]", "[]", -5}},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775807})",
       wal::Update{"", "", INT64_MAX}},
      {R"({"op":"put_vector","slug":"a","field":"v","data":[1,-2,3.5]})", wal::PutVector{"a", "v", {1, -2, 3.5}}},
      {"{\"op\":\"txn_end\"}\n", wal::TxnEnd{}},
      {" \t{\"op\":\"txn_end\"}\r\n ", wal::TxnEnd{}},
      {R"({"o\u0070":"remove","slug":"a/b"})", wal::Remove{"a/b"}},
      {R"(["put","a/1","{}"])", wal::Put{"a/1", "{}"}},
      {R"(["txn_begin"])", wal::TxnBegin{}},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":["v"]})",
       wal::CreateIndex{"c", "hnsw", {"v"}}},
      {R"({"options":{"metric":"L1","m":2},"op":"create_index","collection":"c","method":"hnsw","fields":[]})",
       wal::CreateIndex{"c", "hnsw", {}, {2, std::nullopt, 3}}},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"ef_construction":100000}})",
       wal::CreateIndex{"c", "hnsw", {}, {std::nullopt, 100000, std::nullopt}}},
      {R"(["create_index","c","hnsw",["v"]])", wal::CreateIndex{"c", "hnsw", {"v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_wal_entry(c.text, WalFormat::Json), c.expected);
  }
}

TEST(WalEntryCodec, JsonRejects) {
  struct Case {
    std::string text;
    // Text that must occur somewhere in the error message; the rest of the wording is not fixed.
    std::string message_part;
  };
  // The message tells the kind of fault. For now_ms, 1.5 and 1e3 are the wrong type, while
  // 9223372036854775808, one past the signed 64-bit maximum, is an invalid value. A repeated key
  // is reported before a badly typed value: the slug given first as an array still yields the
  // duplicate error. Unknown keys are refused inside "options", unlike at the top level, and an
  // array must have exactly the expected length.
  const Case cases[] = {
      {R"({"op":"remove"})", "missing field `slug`"},
      {R"({"op":"remove","slug":"a","slug":"b"})", "duplicate field `slug`"},
      // Keys count by the names they spell, whatever the spacing.
      {R"({"op":"remove","slug":"a","sl\u0075g":"b"})", "duplicate field `slug`"},
      {"{ \"op\" :\t\"remove\" ,\n\"slug\"\r: [\"a\"], \"slug\" : \"b\" }", "duplicate field `slug`"},
      {R"({"slug":"a"})", "missing field `op`"},
      {R"({"op":"remove","slug":"a","op":"remove"})", "duplicate field `op`"},
      {R"({"op":5})", "invalid type"},
      {R"({"op":"remove","slug":7})", "invalid type"},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":1.5})", "invalid type"},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":1e3})", "invalid type"},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775808})", "invalid value"},
      {R"({"op":"put_vector","slug":"a","field":"v","data":["x"]})", "invalid type"},
      {R"({"op":"create_index","collection":"c","method":"m","fields":[1]})", "invalid type"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":null})", "invalid type"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{},"options":{}})",
       "duplicate field `options`"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"m":1}})", "invalid value"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"m":2049}})", "invalid value"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"m":-3}})", "invalid value"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"m":8.5}})", "invalid type"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"ef_construction":0}})",
       "invalid value"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"metric":"l2"}})",
       "unknown variant `l2`"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"metric":1}})", "invalid type"},
      {R"({"op":"create_index","collection":"c","method":"hnsw","fields":[],"options":{"k":1}})", "unknown field `k`"},
      {"{\"op\":\"txn_end\"}x", ""},
      {R"("put")", "internally tagged enum WalEntry"},
      {"7", "internally tagged enum WalEntry"},
      {"[]", "missing field `op`"},
      {R"(["put","a/1"])", "invalid length"},
      {R"(["put","a/1","{}","x"])", "invalid length"},
      {R"(["txn_begin",1])", "invalid length"},
      {"", ""},
      {R"({"op":"remove","slug":"a")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      decode_wal_entry(c.text, WalFormat::Json);
      ADD_FAILURE() << "accepted";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(WalEntryCodec, OpFromStr) {
  EXPECT_EQ(wal_entry_op_from_str("link_meta"), WalOp::LinkMeta);
  EXPECT_EQ(wal_entry_op_from_str("txn_end"), WalOp::TxnEnd);
  EXPECT_EQ(wal_entry_op_from_str("unknown"), WalOp::Unknown);
  // Matching is case-sensitive, and an unmatched name returns the same result as the literal
  // "unknown", so callers cannot tell the two apart.
  EXPECT_EQ(wal_entry_op_from_str("Link"), WalOp::Unknown);
}

}  // namespace
}  // namespace varnoke
