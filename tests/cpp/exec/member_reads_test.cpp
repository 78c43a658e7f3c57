// Reading stored payload text without a whole parse must give exactly what the parse gives: the
// compact-form check that lets a stored text stand for its value, and the member reads of filters
// and groups.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/compact_json.h"
#include "common/hash.h"
#include "exec/member_reads.h"
#include "exec_test_util.h"
#include "storage/packed.h"

namespace varnoke::exec_testing {
namespace {

using Texts = std::vector<std::string>;
using std::string_literals::operator""s;

// Checks shortcut reads of stored payloads against the full route: parse and write again for JSON
// text, decode_payload_blob for packed blobs. rewritten gives the reference text for the
// compact-form tests. For packed bodies, blob_of adds a matching checksum so that odd bytes get
// past it, and expect_reads_as_decoded compares each requested member with the whole decode. A
// MemberReader is reused from one document to the next, so results left over from an earlier one
// would show up as mismatches. The SQL tests then look for the same agreement in finished rows.
std::optional<std::string> rewritten(const std::string& text) {
  try {
    return json::to_string(json::parse(text));
  } catch (const JsonError&) {
    // Text the parser refuses has no written form; the empty optional lets callers tell that apart
    // from any text that parses.
    return std::nullopt;
  }
}

TEST(CompactJsonTest, AcceptsExactlyTheWritersOwnText) {
  // Compact texts, other spellings of the same values and malformed texts are mixed on purpose:
  // the first loop works out from the parser which is which, so a new case needs no expected
  // result.
  std::vector<std::string> cases = {
      "{}",
      "[]",
      R"({"a":1,"b":[1.5,"x",null,true,false],"c":{"d":-3}})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({ "a":1})",
      R"({"a" :1})",
      R"([1,2 ])",
      " 1",
      "1.0",
      "1.00",
      "1e5",
      "100000.0",
      "1e16",
      "1e+16",
      "1E+16",
      "-0",
      "-0.0",
      "0.1",
      "0.10",
      "01",
      "123456789012345678",
      "12345678901234567890",
      "9007199254740993.0",
      "-9223372036854775808",
      "18446744073709551615",
      "1e400",
      R"("A")",
      R"("\u0041")",
      R"("\u001f")",
      R"("\u001F")",
      R"("\u0008")",
      R"("\b")",
      R"("\n\t\"\\")",
      R"("\/")",
      "\"\xc3\xa9\"",
      R"("\u00e9")",
      "\"\xff\"",
      "\"\xc3\"",
      R"({"\u0061":1})",
      R"({"a\"":1})",
      R"({"a":1,"b":2})",
      "tru",
      "nul",
      R"({"a":})",
      "[1,]",
      "{\"a\":1}x",
      "2.5e-7",
      "0.00001",
      "1e-5",
      "1.5e300",
      "NaN",
      "-",
      "",
  };
  // Arrays nested 130 deep: whether or not the parser takes this depth, the check may accept the
  // text only if parsing and writing gives it back.
  std::string deep(130, '[');
  deep += std::string(130, ']');
  cases.push_back(deep);
  std::string scratch;
  for (const std::string& text : cases) {
    // Refusing a compact text only costs a parse; accepting any other text would change a result.
    const auto written = rewritten(text);
    if (is_compact_json(text, scratch)) {
      // written is tested before it is dereferenced, so accepting a text that does not parse fails
      // the expectation instead of reading an empty optional.
      EXPECT_TRUE(written && *written == text) << text;
    }
  }
  // The loop above would pass if the check refused everything, so these texts must be accepted.
  // Spelling matters: 1e+16 is the writer's form, while 1e16 has the same value and must be
  // refused.
  for (const char* text :
       {"{}", "[]", R"({"a":1,"b":[1.5,"x",null,true,false],"c":{"d":-3}})", "1.0", "1e+16", "-0.0", "0.1",
        "123456789012345678", "2.5e-7", "0.00001", R"("\u001f")", R"("\b")", R"("\n\t\"\\")", "\"\xc3\xa9\""}) {
    EXPECT_TRUE(is_compact_json(text, scratch)) << text;
  }
}

TEST(CompactJsonTest, PutsTopLevelMembersInOrder) {
  const std::vector<std::string> cases = {
      R"({"b":1,"a":2})",
      R"({"_key":"p","rank":7,"_updated_unix":1,"_created_unix":2})",
      R"({ "b" : 1 , "a" : 2 })",
      R"({"a!":1,"a":2," ":3})",
      R"({"b":{"y":1,"x":2},"a":1})",
      R"({"b":[1, 2],"a":1})",
      R"({"a":1,"a":2})",
      R"({"b":1.50,"a":1})",
      R"({"\u0062":1,"a":2})",
      "{}",
      "[2,1]",
      R"({"b":1,"a":2)",
      "{\"b\":\"\xff\",\"a\":1}",
      "{\"b\":\"\t\",\"a\":1}",
      "{\"b\":\"caf\xc3\xa9 au lait, long enough\",\"a\":1}",
  };
  std::string out;
  std::string scratch;
  for (const std::string& text : cases) {
    const auto written = rewritten(text);
    // A false result is allowed for any text here, and out is looked at only after a true one.
    if (compact_json_text(text, out, scratch)) {
      ASSERT_TRUE(written.has_value()) << text;
      EXPECT_EQ(out, *written) << text;
    }
  }
  // These two texts must be accepted, not merely handled correctly if they are. They are picked by
  // position, so a case inserted ahead of them changes what is checked.
  EXPECT_TRUE(compact_json_text(cases[1], out, scratch));
  EXPECT_EQ(out, R"({"_created_unix":2,"_key":"p","_updated_unix":1,"rank":7})");
  // Names are ordered without their quotes: the space comes first, then a, then a! as the longer
  // name. Comparing the quoted text would put a! before a, because ! (0x21) sorts below the
  // closing quote (0x22).
  EXPECT_TRUE(compact_json_text(cases[3], out, scratch));
  EXPECT_EQ(out, R"({" ":3,"a":2,"a!":1})");
}

TEST(MemberReadTest, ReadsWhatTheWholeParseFinds) {
  const std::vector<std::string> docs = {
      R"({"a":1,"b":"x","c":[1,{"a":2}],"d":{"a":3}})",
      R"({ "a" : 1.5 , "b" : "y" })",
      R"({"a":1,"a":2,"b":"first","b":"second"})",
      R"({"x":"}\"{","a":"q\"uote","b":"br{ace]"})",
      R"({"\u0061":7,"b":1})",
      R"({"a":"\u00e9","b":-0,"c":12345678901234567890,"d":1e2})",
      R"({"a":true,"b":false,"c":null})",
      R"([1,2])",
      R"("text")",
      "",
      "{}",
      R"({"a":1)",
  };
  Database db;
  // None of the documents has a top-level e, so index 4 checks that a missing member comes back as
  // null.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  MemberReader reader(db, names);
  for (const std::string& doc : docs) {
    std::optional<json::Value> parsed;
    try {
      parsed = json::parse(doc);
    } catch (const JsonError&) {
    }
    // Readable means that the text parses, not that it is an object: [1,2] must be accepted too,
    // while a text that throws must be refused.
    ASSERT_EQ(reader.read_bytes(doc), parsed.has_value()) << doc;
    if (!parsed) continue;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const json::Value* want = parsed->get(names[k]);
      const json::Value* got = reader.value(k);
      // This has to be an ASSERT: it stops the test before a null got is dereferenced below.
      ASSERT_EQ(got == nullptr, want == nullptr) << doc << " " << names[k];
      if (want != nullptr) {
        EXPECT_EQ(*got, *want) << doc << " " << names[k];
      }
    }
  }
}

// A packed blob of `body`, its checksum made to hold.
std::string blob_of(std::string_view body) {
  // The four zeros only hold the place of the checksum, which is computed over the body alone and
  // not over the leading byte.
  std::string out = "\x02"s + "0000" + std::string(body);
  const std::uint32_t crc = crc32(body);
  // The checksum is stored low byte first: 0x11223344 would fill out[1] to out[4] with 44 33 22
  // 11.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

// Checks each member the reader gives for a packed blob against the blob decoded whole: the same
// readability, values, numbers, strings, and a compact text only where it is the value's own.
void expect_reads_as_decoded(MemberReader& reader, const std::vector<std::string>& names, const std::string& blob,
                             const FieldTable& table) {
  SCOPED_TRACE(testing::PrintToString(blob));
  const std::optional<json::Value> whole = decode_payload_blob(blob, table);
  // A failed ASSERT here leaves only this helper, so the calling test goes on to its next blob.
  ASSERT_EQ(reader.read_bytes(blob), whole.has_value());
  if (!whole) return;
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    const json::Value* want = whole->get(names[k]);
    if (want != nullptr && want->is_number()) {
      ASSERT_TRUE(reader.number(k).has_value());
      // Bit patterns are compared because == treats -0.0 and 0.0 as equal, and a lost sign would
      // go unnoticed.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*reader.number(k)), std::bit_cast<std::uint64_t>(want->as_f64()));
    } else {
      EXPECT_EQ(reader.number(k), std::nullopt);
    }
    const auto string =
        want != nullptr && want->is_string() ? std::optional<std::string_view>(want->as_string()) : std::nullopt;
    EXPECT_EQ(reader.string(k), string);
    const std::string_view compact = reader.compact_text(k);
    // An empty answer means no text is offered, which is allowed for any member. It cannot be
    // mistaken for a value, since even an empty string is written as two quotes.
    if (!compact.empty()) EXPECT_EQ(compact, json::to_string(*want));
    // The value is asked for last, so it also shows that the number, string and text reads before
    // it left the member intact.
    const json::Value* got = reader.value(k);
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (want != nullptr) EXPECT_EQ(*got, *want);
  }
}

TEST(MemberReadTest, PackedMembersReadAsTheWholeDecode) {
  Database db;
  auto table = std::make_shared<FieldTable>();
  // The store and the test share one table object, so names interned while the blobs are built are
  // visible to the reader, although it is constructed before any of them is added.
  DatabaseParts::payload_store(db).field_table = table;
  const std::vector<std::string> names = {"a", "b\"", "c", "\xc3\xa9", "never", "n"};
  MemberReader reader(db, names);
  // The numbers sit at the edges of their types: 18446744073709551615 is the largest unsigned
  // 64-bit integer, -9223372036854775808 the smallest signed one, 5e-324 the smallest positive
  // double, and 9007199254740993.0 (2^53 + 1) has no exact double.
  const std::vector<std::string> docs = {
      R"({"a":1,"b\"":"x","c":[1,{"a":2}],"\u00e9":{"a":3},"n":null})",
      R"({"\u0061":"q\"uote\\","b\"":"tab\there","c":"\u0001","\u00e9":"caf\u00e9 \ud83d\ude00","n":"\u007f"})",
      R"({"a":0,"b\"":-0,"c":-7,"\u00e9":123456789012345678,"n":-123456789012345678})",
      R"({"a":1234567890123456789,"b\"":-1234567890123456789,"c":18446744073709551615,"\u00e9":-9223372036854775808})",
      R"({"a":1.5,"b\"":-0.0,"c":1e2,"\u00e9":0.30000000000000004,"n":5e-324})",
      R"({"a":1e300,"b\"":123456789012345.6,"c":9007199254740993.0,"\u00e9":1e-7,"n":-3e21})",
      R"({"a":true,"b\"":false,"c":{},"\u00e9":[],"n":""})",
      R"({"a":{"b\"":{"c":[[[]]]}},"c":"","n":[1,"x",{"n":2}]})",
      R"({})",
      R"({"other":1})",
      R"([1,2])",
      R"("text")",
  };
  std::vector<std::string> blobs;
  for (const std::string& doc : docs) blobs.push_back(build_payload_blob(json::parse(doc), *table));
  // The id is written as a single byte, which works only while the table holds few names.
  const auto id = [&](std::string_view name) { return static_cast<char>(table->intern(name)); };
  // Bytes compaction never writes: repeated members (the last one counts), members out of name
  // order, ids the table lacks (at the top and nested), bad UTF-8, a non-finite float, a cut
  // body, nesting at and past the limit, trailing bytes.
  blobs.push_back(blob_of("\x08\x03"s + id("a") + "\x03\x02" + id("c") + "\x06\x01z" + id("a") + "\x06\x01y"));
  blobs.push_back(blob_of("\x08\x02"s + id("n") + "\x00" + id("a") + "\x03\x04"));
  blobs.push_back(blob_of("\x08\x02"s + id("a") + "\x03\x04\x7f\x00"));
  blobs.push_back(blob_of("\x08\x02"s + id("a") + "\x03\x04" + id("c") + "\x08\x01\x7f\x00"));
  blobs.push_back(blob_of("\x08\x02"s + id("a") + "\x03\x04" + id("c") + "\x06\x01\xff"));
  blobs.push_back(blob_of("\x08\x02"s + id("a") + "\x06\x02\xc3\x28" + id("c") + "\x03\x04"));
  blobs.push_back(blob_of("\x08\x02"s + id("a") + "\x03\x04" + id("c") + "\x04\x00\x00\x00\x00\x00\x00\xf0\x7f"));
  blobs.push_back(blob_of("\x08\x02"s + id("a") + "\x03\x04" + id("c") + "\x07\x02\x00"));
  blobs.push_back(blob_of("\x08\x01"s + id("a") + "\x03\x04trailing"));
  blobs.push_back(blob_of("\x08\x01"s + id("a") + "\x09"));
  for (const int depth : {126, 127, 128}) {
    std::string nested = "\x08\x02"s + id("a") + "\x03\x04" + id("c");
    for (int i = 0; i < depth; ++i) nested += "\x07\x01";
    blobs.push_back(blob_of(nested + "\x00"));
  }
  // No outcome is spelled out for the handmade bodies: a body may be refused or read, as long as
  // the reader and the whole decode agree.
  for (const std::string& blob : blobs) expect_reads_as_decoded(reader, names, blob, *table);

  // Damage that keeps the checksum (as a rewritten file could hold) reads as the whole decode
  // reads it; damage the checksum finds is refused as it is.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // The old header is dropped because blob_of puts a new one, with a checksum for the altered
    // body, in front.
    std::string body = blobs[rng() % blobs.size()].substr(kPackedBlobHeader);
    if (body.empty()) continue;
    // One to three edits are made. The emptiness test in the condition matters because a cut at
    // position 0 leaves nothing, and the next modulo by the size would divide by zero.
    for (std::size_t n = 1 + rng() % 3; n > 0 && !body.empty(); --n) {
      const std::size_t at = rng() % body.size();
      if (rng() % 4 == 0) {
        body.resize(at);
      } else {
        // Half of these draws stay between 0 and 9, so small bytes turn up far more often than an
        // even spread over 256 values would give.
        body[at] = static_cast<char>(rng() % (rng() % 2 == 0 ? 10 : 256));
      }
    }
    expect_reads_as_decoded(reader, names, blob_of(body), *table);
  }
  std::string damaged = blobs[0];
  // One flipped bit in the body, with the stored checksum left alone, is a change CRC-32 always
  // detects. Both routes must then throw, not report the blob as unreadable.
  damaged.back() ^= 1;
  EXPECT_THROW(reader.read_bytes(damaged), DamagedPayload);
  EXPECT_THROW((void)db.payload_store().decode_packed(damaged), DamagedPayload);

  // A table that repeats a name (a damaged field_table.bin read as it is) gives both ids that
  // name: the whole decode keeps the later member.
  FieldTable repeated = *FieldTable::decode(FieldTable::encode({"a", "c", "a"}));
  *table = repeated;
  MemberReader again(db, names);
  // Ids 0 and 2 both name a, and the two bodies differ only in which comes first. The later member
  // must win both times, so choosing by the higher or lower id would fail one of them. The s
  // suffix keeps the zero byte in the literal.
  expect_reads_as_decoded(again, names, blob_of("\x08\x02\x02\x03\x04\x00\x03\x06"s), *table);
  expect_reads_as_decoded(again, names, blob_of("\x08\x02\x00\x03\x04\x02\x03\x06"s), *table);
}

TEST(MemberReadTest, ScalarSlicesReadAsTheReaderReadsThem) {
  std::vector<std::string> slices = {"0",
                                     "-0",
                                     "7",
                                     "-7",
                                     "123456789012345678",
                                     "-123456789012345678",
                                     "12345678901234567890",
                                     "0.1",
                                     "-0.0",
                                     "0.30000000000000004",
                                     "1e2",
                                     "1E-2",
                                     "2.5e+3",
                                     "123456789012345.6",
                                     "9007199254740993.0",
                                     "0.000000000000001",
                                     "\"a\"",
                                     "\"\\u0041\"",
                                     "true",
                                     "false",
                                     "null",
                                     "[1]",
                                     "{\"a\":1}"};
  std::uint64_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::string digits = std::to_string(state >> 14);
    // The point falls between 1 and size - 1, leaving a digit on each side: 12345 can become
    // anything from 1.2345 to 1234.5. As to_string gives no leading zeros, the result is valid
    // JSON.
    const std::size_t point = 1 + (state >> 7) % (digits.size() - 1);
    slices.push_back((i % 2 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point));
  }
  for (const std::string& slice : slices) {
    const auto got = slice_json_value(slice);
    ASSERT_TRUE(got.has_value()) << slice;
    const json::Value want = json::parse(slice);
    EXPECT_EQ(got->kind(), want.kind()) << slice;
    // Comparing written text also tells -0.0 from 0.0, which comparing the doubles would not.
    EXPECT_EQ(json::to_string(*got), json::to_string(want)) << slice;
  }
}

TEST(MemberReadTest, WholePayloadRowsKeepTheWritersText) {
  Database db;
  const std::vector<std::string> members = {
      R"("b":1,"a":2)", R"("a":1.50)",     R"( "a" : [1, 2] )",    R"("a":"\u0041\n")", R"("a":-0)",
      R"("a":1e2)",     R"("a":"\u00e9")", R"("a":{"z":1,"y":2})", R"("a":1,"a":2)",    R"("a":1)",
  };
  for (std::size_t i = 0; i < members.size(); ++i) put(db, "t", std::to_string(i), members[i]);
  const auto rows = query(db, "SELECT * FROM t");
  ASSERT_EQ(rows.size(), members.size());
  const auto got = texts(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The expected text is looked up by the row's own node id, so the check does not depend on the
    // order of the rows.
    EXPECT_EQ(got[i], json::to_string(*db.node_payload_value(rows[i].node_id))) << got[i];
  }
}

TEST(MemberReadTest, FiltersAndGroupsOverUnusualPayloads) {
  Database db;
  put(db, "t", "1", R"( "v" : 5 , "g" : "x" )");
  put(db, "t", "2", R"("v":1,"v":9,"g":"x")");
  put(db, "t", "3", R"("\u0076":7,"g":"y")");
  put(db, "t", "4", R"("v":"8","g":"y")");
  put(db, "t", "5", R"("w":{"v":100},"g":"\u0079")");
  // The last v counts in t/2 (9) and the escaped name in t/3 is v (7). The string "8" in t/4 is
  // not a number, and the v in t/5 is nested inside w, so neither row passes.
  EXPECT_EQ(slugs(query(db, "SELECT * FROM t WHERE v > 4")), (Texts{"t/1", "t/2", "t/3"}));
  EXPECT_EQ(texts(query(db, "SELECT g, COUNT(*) AS n, SUM(v) AS s FROM t GROUP BY g")),
            (Texts{R"({"g":"x","n":2,"s":14.0})", R"({"g":"y","n":3,"s":7.0})"}));
}

}  // namespace
}  // namespace varnoke::exec_testing
