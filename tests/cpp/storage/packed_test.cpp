/*
 * Checks the packed binary form of JSON values, the checksummed payload blob around it, and the
 * FieldTable that turns object member names into small ids. Expected bytes are spelled out for the
 * basic shapes; beyond that, separate readers of the same bytes (decode to a value, direct text,
 * member texts, field lookup, skip) are held against one another, on good input and on damage.
 * Encoding adds names to the table and decoding looks ids up in it, so a blob must be read with
 * the table it was built with. Damaged bodies mostly go through blob_of, which makes the checksum
 * right so that the value decoder is what gets tested.
 */
#include "storage/packed.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "common/hash.h"

namespace varnoke {
namespace {

using std::string_literals::operator""s;

std::string encoded(const json::Value& value, FieldTable& table) {
  std::string out;
  encode_packed_value(value, table, out);
  return out;
}

// The table is thrown away, so this form suits only values whose member names need not be read
// back.
std::string encoded(const json::Value& value) {
  FieldTable table;
  return encoded(value, table);
}

// Wraps a body as a blob: version byte 2, the CRC-32 of the body, then the body. The four "0"
// characters only hold the place of the checksum.
std::string blob_of(std::string_view body) {
  std::string out = "\x02"s + "0000" + std::string(body);
  std::uint32_t crc = crc32(body);
  // Lowest byte first: for the body 08 00 the checksum 0x890098F7 is stored as F7 98 00 89.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

// The text a blob's decoded value writes; none where the decode gives none.
std::optional<std::string> decoded_text(std::string_view blob, const FieldTable& table) {
  auto value = decode_payload_blob(blob, table);
  if (!value) return std::nullopt;
  return json::to_string(*value);
}

// The text written straight from the blob, checked to leave what `out` held before in place.
std::optional<std::string> direct_text(std::string_view blob, const FieldTable& table) {
  std::string out = "held";
  if (!append_payload_blob_text(blob, table, out)) {
    // A fault may turn up after some text was already appended; that part has to be taken back.
    EXPECT_EQ(out, "held");
    return std::nullopt;
  }
  EXPECT_TRUE(out.starts_with("held"));
  return out.substr(4);
}

// Random documents of every shape the encoding holds.
class RandomDocuments {
 public:
  explicit RandomDocuments(std::uint64_t seed) : rng_(seed) {}

  // From depth 4 on only cases 0 to 6 can be drawn, which leaves out arrays and objects, so the
  // recursion ends. Strings own two cases and come up twice as often as any other kind.
  json::Value value(int depth) {
    switch (pick(depth < 4 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(rng_()) >> pick(64);
      // The random shift of 0 to 63 bits spreads the magnitudes, so short and long integer
      // encodings both occur; the signed shift keeps the sign.
      case 3: return std::uint64_t{rng_()} >> pick(64);
      case 4: return real();
      case 5:
      case 6: return text();
      case 7: {
        json::Array items;
        for (std::size_t n = pick(5); n > 0; --n) items.push_back(value(depth + 1));
        return items;
      }
      default: {
        json::Object object;
        for (std::size_t n = pick(6); n > 0; --n) object.set(text(), value(depth + 1));
        return object;
      }
    }
  }

  // Gives 0 to n - 1; n must not be 0, as the remainder would then divide by zero.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  // Every float form: positional, exponent, whole, negative zero, subnormal, at the bounds.
  double real() {
    static const double kFixed[] = {
        0.0, -0.0, 1.0,  -2.5, 1e-5, 9.999e-6, 1e15, 1e16, 123456789012345.6, 5e-324, 1.7976931348623157e308,
        0.1, 1e-7, -3e21};
    if (pick(2) == 0) return kFixed[pick(std::size(kFixed))];
    // Draws raw bit patterns until one is finite: infinities and NaN are refused by the decoder,
    // so they would break the round trip.
    for (;;) {
      const double d = std::bit_cast<double>(std::uint64_t{rng_()});
      if (std::isfinite(d)) return d;
    }
  }

  // Texts of escapes, control bytes and multi-byte UTF-8 from a few pieces, often repeated, so
  // that object names collide and sort with bytes above 0x7F.
  std::string text() {
    // Each piece is complete, valid UTF-8, so any joining of them is too. Half a sequence here
    // would make the decoder refuse undamaged documents.
    static const char* const kPieces[] = {"a",
                                          "b",
                                          "_key",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "/",
                                          " ",
                                          "Z"};
    std::string out;
    for (std::size_t n = pick(5); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(PackedValue, NumberAndScalarBytes) {
  struct Case {
    json::Value value;
    std::string bytes;
  };
  // A tag byte, then the payload. Tag 3 is a zigzag LEB128 integer: -1 becomes 1, 1 becomes 2, 63
  // becomes 126 (7E), 64 becomes 128 (80 01). Tag 5 holds unsigned values above INT64_MAX without
  // zigzag, tag 4 a little-endian double, tag 6 a byte length and text, tag 7 a count and items.
  // The s suffix keeps embedded zero bytes, and the split literal stops "a" from being read as
  // another hex digit of \x01.
  const Case cases[] = {
      {nullptr, "\x00"s},
      {false, "\x01"s},
      {true, "\x02"s},
      {0, "\x03\x00"s},
      {-1, "\x03\x01"s},
      {1, "\x03\x02"s},
      {63, "\x03\x7E"s},
      {-64, "\x03\x7F"s},
      {64, "\x03\x80\x01"s},
      {INT64_MAX, "\x03\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s},
      {INT64_MIN, "\x03\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s},
      {std::uint64_t{1} << 63, "\x05\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s},
      {UINT64_MAX, "\x05\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s},
      {1.0, "\x04\x00\x00\x00\x00\x00\x00\xF0\x3F"s},
      {"h\xC3\xA9", "\x06\x03h\xC3\xA9"s},
      {json::Array{1, "a"},
       "\x07\x02\x03\x02\x06\x01"
       "a"s},
  };
  FieldTable table;
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_string(c.value));
    EXPECT_EQ(encoded(c.value), c.bytes);
    std::size_t pos = 0;
    auto back = decode_packed_value(c.bytes, pos, table);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);  // also the number kind: 1.0 stays a float, 1 an integer
    EXPECT_EQ(back->kind(), c.value.kind());
    // The decoder must move pos just past the value, since whatever follows in an array or object
    // is read from there.
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(PackedValue, ObjectsAndBlobs) {
  FieldTable table;
  EXPECT_EQ(encoded(json::Object{}, table), "\x08\x00"s);
  EXPECT_EQ(build_payload_blob(json::Object{}, table), "\x02\xF7\x98\x00\x89\x08\x00"s);

  json::Object one;
  one.set("a", 1);
  // After the five header bytes: object tag 8, one member, id 0, then the integer 1 as 03 02.
  EXPECT_EQ(build_payload_blob(one, table), "\x02\x56\xE9\xCD\x8B\x08\x01\x00\x03\x02"s);
  EXPECT_EQ(table.names, std::vector<std::string>{"a"});
  EXPECT_EQ(table.ids.at("a"), 0u);
}

TEST(PackedValue, IdsFollowFirstMeeting) {
  FieldTable table;
  json::Object inner;
  inner.set("a", 1);
  json::Object outer;
  outer.set("b", inner);
  outer.set("c", true);
  // Called only for its effect on the table. "b" is met first, and its value is encoded before "c"
  // is reached, so the inner "a" gets id 1 and "c" id 2.
  encoded(outer, table);
  EXPECT_EQ(table.names, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(PackedValue, BlobRoundTrip) {
  json::Value value = json::parse(
      R"({"_collection":"users","_key":"1","age":42,"score":-1.5,"tags":["x",{"deep":[null,true]}],"big":18446744073709551615})");
  FieldTable table;
  std::string blob = build_payload_blob(value, table);
  EXPECT_EQ(decode_payload_blob(blob, table), value);
  EXPECT_EQ(json::to_string(*decode_payload_blob(blob, table)), json::to_string(value));
  EXPECT_EQ(packed_field_value(blob, "age", table), json::Value(42));
  EXPECT_EQ(packed_field_value(blob, "tags", table), *value.get("tags"));
  EXPECT_EQ(packed_field_value(blob, "deep", table), std::nullopt);  // not a top-level member
  EXPECT_EQ(packed_field_value(blob, "nope", table), std::nullopt);

  std::string damaged = blob;
  // Flips one bit in the body's last byte. The "age" member is untouched, yet the lookup must fail
  // too because the checksum covers the whole body.
  damaged.back() ^= 1;
  EXPECT_EQ(decode_payload_blob(damaged, table), std::nullopt);
  EXPECT_EQ(packed_field_value(damaged, "age", table), std::nullopt);
}

TEST(PackedValue, BlobDamageDecodesToNone) {
  FieldTable table;
  // With one name in the table, id 0 is valid and id 1 is the first that is not.
  table.intern("a");
  const std::string bodies[] = {
      ""s,                                      // header only
      "\x09"s,                                  // unused tag
      "\x04\x00\x00\x00\x00\x00\x00\xF0\x7F"s,  // infinity
      "\x04\x00\x00\x00\x00\x00\x00\xF8\x7F"s,  // NaN
      "\x04\x00\x00"s,                          // double cut short
      "\x06\x05"
      "abc"s,                                           // string past the end
      "\x06\x02\xC3\x28"s,                              // invalid UTF-8
      "\x07\x03\x00\x00"s,                              // array shorter than its count
      "\x07\xFF\xFF\xFF\xFF\x0F"s,                      // huge count, nothing behind it
      "\x08\x01\x01\x00"s,                              // id equal to the number of names
      "\x03\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"s,  // tenth LEB128 byte with high bit
      "\x03\x80"s,                                      // LEB128 cut short
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(decode_payload_blob(blob_of(body), table), std::nullopt);
    EXPECT_EQ(direct_text(blob_of(body), table), std::nullopt);
  }
  EXPECT_EQ(decode_payload_blob("\x02\x00\x00\x00"s, table), std::nullopt);                  // shorter than a header
  // Only the version byte is changed to 3; the checksum and the null body stay good, so the
  // version alone causes the refusal.
  EXPECT_EQ(decode_payload_blob("\x03" + blob_of("\x00"s).substr(1), table), std::nullopt);  // version
}

// The straight-to-text writer gives exactly the text of the decoded value, and fails exactly where
// the decode fails: over random documents, and over damaged copies of them (bytes changed or cut,
// checksums made right again, which also puts members out of order or repeats them).
TEST(PackedValue, TextMatchesDecodedValue) {
  RandomDocuments documents(21);
  FieldTable table;
  std::size_t failed = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value value = documents.value(0);
    const std::string blob = build_payload_blob(value, table);
    ASSERT_EQ(direct_text(blob, table), json::to_string(value));

    std::string body = blob.substr(kPackedBlobHeader);
    // One to three changes per body. A cut at position 0 empties it, and the loop must then stop
    // because pick(0) is not allowed.
    for (std::size_t n = 1 + documents.pick(3); n > 0 && !body.empty(); --n) {
      const std::size_t at = documents.pick(body.size());
      if (documents.pick(4) == 0) {
        body.resize(at);
      } else {
        // Half of the new bytes are below 10, the range of tags and of small counts and ids, so
        // many damaged bodies still decode or fail only deep inside.
        body[at] = static_cast<char>(documents.pick(documents.pick(2) == 0 ? 10 : 256));
      }
    }
    const std::string damaged = blob_of(body);
    SCOPED_TRACE(testing::PrintToString(damaged));
    const auto expected = decoded_text(damaged, table);
    failed += expected ? 0 : 1;
    ASSERT_EQ(direct_text(damaged, table), expected);
  }
  // Both bounds are needed: if nearly all copies failed, or hardly any did, the comparison above
  // would exercise one outcome only.
  EXPECT_GT(failed, 100u);  // the damage reaches the failure paths
  EXPECT_LT(failed, 2900u);
}

// Each wanted member's text, read from the blob's body, as the decoded document writes it ("-"
// where it has no such member), or "refused".
std::vector<std::string> member_texts(std::string_view blob, const FieldTable& table,
                                      const std::vector<std::string>& names) {
  // Drops the header without looking at version or checksum, so the blob must be at least as long
  // as the header.
  const std::string_view body = blob.substr(kPackedBlobHeader);
  std::vector<std::uint32_t> ids;
  for (const std::string& name : names) {
    const auto it = table.ids.find(name);
    // An unknown name gets the id one past the last, which no valid member can carry, so it comes
    // out as absent.
    ids.push_back(it != table.ids.end() ? it->second : static_cast<std::uint32_t>(table.names.size()));
  }
  std::vector<std::size_t> at(names.size());
  std::vector<std::size_t> ends(names.size());
  std::string texts = "held";
  // Two steps, either of which may refuse: first find where each wanted member's value starts in
  // the body, then write the texts of those values one after another.
  if (!packed_body_members(body, table, ids, at)) return {"refused"};
  if (!append_packed_value_texts(body, at, table, texts, ends)) {
    EXPECT_EQ(texts, "held");
    return {"refused"};
  }
  std::vector<std::string> out;
  // Starts behind "held". A text runs from the end of the previous member that was present to its
  // own end; absent members add nothing, so they leave `from` where it is.
  std::size_t from = 4;
  for (std::size_t k = 0; k < at.size(); ++k) {
    out.push_back(at[k] == kNoPackedMember ? "-" : texts.substr(from, ends[k] - from));
    if (at[k] != kNoPackedMember) from = ends[k];
  }
  return out;
}

TEST(PackedValue, MemberTextsMatchTheDecodedDocument) {
  RandomDocuments documents(22);
  FieldTable table;
  const std::vector<std::string> names = {"a", "_key", "b\"", "never met", "ab"};
  for (int round = 0; round < 2000; ++round) {
    json::Object object;
    for (std::size_t n = documents.pick(8); n > 0; --n) {
      // One time in three a "b" is added: "a" turns into "ab", which is also asked for, while
      // "_key" turns into "_keyb", which the reader has to pass over.
      object.set(names[documents.pick(names.size())] + (documents.pick(3) == 0 ? "b" : ""), documents.value(1));
    }
    const json::Value value(std::move(object));
    const std::string blob = build_payload_blob(value, table);
    std::vector<std::string> want;
    for (const std::string& name : names) {
      const json::Value* member = value.get(name);
      want.push_back(member ? json::to_string(*member) : "-");
    }
    ASSERT_EQ(member_texts(blob, table, names), want) << json::to_string(value);
    // Damaged bytes (the checksum made to hold) give the members only where the whole decode
    // gives the object, and then its members.
    std::string body = blob.substr(kPackedBlobHeader);
    // The body holds at least the object tag and a count, so its size is not 0 here.
    const std::size_t at = documents.pick(body.size());
    if (documents.pick(4) == 0) {
      body.resize(at);
    } else {
      body[at] = static_cast<char>(documents.pick(documents.pick(2) == 0 ? 10 : 256));
    }
    const std::string damaged = blob_of(body);
    const std::vector<std::string> got = member_texts(damaged, table, names);
    // The check runs one way: texts that were given must match the whole decode, but a refusal is
    // not compared with it.
    if (got == std::vector<std::string>{"refused"}) continue;
    const std::optional<json::Value> whole = decode_payload_blob(damaged, table);
    ASSERT_TRUE(whole.has_value()) << testing::PrintToString(damaged);
    for (std::size_t k = 0; k < names.size(); ++k) {
      const json::Value* member = whole->get(names[k]);
      ASSERT_EQ(got[k], member ? json::to_string(*member) : "-") << testing::PrintToString(damaged);
    }
  }
  // A repeated id gives its last value, as the decoded object keeps it; an id past the table, or a
  // body that is no object, is refused.
  FieldTable two;
  two.intern("a");
  two.intern("b");
  // Three members: id 0 is 1, id 1 is null, id 0 again is 2. So "a" gives 2, "b" null, and "c",
  // which is not in the table, "-".
  EXPECT_EQ(member_texts(blob_of("\x08\x03\x00\x03\x02\x01\x00\x00\x03\x04"s), two, {"a", "b", "c"}),
            (std::vector<std::string>{"2", "null", "-"}));
  EXPECT_EQ(member_texts(blob_of("\x08\x01\x02\x00"s), two, {"a"}), (std::vector<std::string>{"refused"}));
  EXPECT_EQ(member_texts(blob_of("\x07\x01\x00"s), two, {"a"}), (std::vector<std::string>{"refused"}));
}

TEST(PackedValue, ExtraBytesAfterValueAreIgnored) {
  FieldTable table;
  // 03 02 is the integer 1. The checksum still covers the trailing bytes, so they are ignored only
  // by the value decoder.
  EXPECT_EQ(decode_payload_blob(blob_of("\x03\x02trailing"s), table), json::Value(1));
}

TEST(PackedValue, RepeatedIdKeepsLaterValue) {
  FieldTable table;
  table.intern("a");
  auto value = decode_payload_blob(blob_of("\x08\x02\x00\x03\x02\x00\x03\x04"s), table);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_string(*value), R"({"a":2})");
  // The text writer must also print "a" once with the later value, not both members in turn.
  EXPECT_EQ(direct_text(blob_of("\x08\x02\x00\x03\x02\x00\x03\x04"s), table), R"({"a":2})");
}

TEST(PackedValue, DeepNestingFailsInsteadOfOverflowing) {
  std::string body;
  // 100000 one-element arrays around a null: every byte is well formed, so only a limit on depth
  // can refuse it. Plain recursion could run out of stack here, and skipping needs the limit as
  // much as decoding.
  for (int i = 0; i < 100000; ++i) body += "\x07\x01"s;
  body += "\x00"s;
  FieldTable table;
  EXPECT_EQ(decode_payload_blob(blob_of(body), table), std::nullopt);
  EXPECT_EQ(direct_text(blob_of(body), table), std::nullopt);
  std::size_t pos = 0;
  EXPECT_FALSE(skip_packed_value(body, pos));
}

TEST(PackedValue, FieldLookupNeedsObjectBlob) {
  FieldTable table;
  table.intern("a");
  // The body is the valid array [1], so the refusal comes from its not being an object.
  EXPECT_EQ(packed_field_value(blob_of("\x07\x01\x03\x02"s), "a", table), std::nullopt);
  EXPECT_EQ(packed_field_value(blob_of("\x08\x01\x00\x06\x01z"s), "a", table), json::Value("z"));
  FieldTable empty;
  EXPECT_EQ(packed_field_value(blob_of("\x08\x00"s), "a", empty), std::nullopt);
}

TEST(PackedValue, SkipMatchesDecode) {
  json::Value value = json::parse(R"([1,-2,3.5,"str",{"k":[true,false,null]},18446744073709551615])");
  FieldTable table;
  // Skipping takes no table: it needs only tags, counts and lengths. The added "rest" shows
  // whether pos stops right at the value's end.
  std::string bytes = encoded(value, table) + "rest";
  std::size_t pos = 0;
  ASSERT_TRUE(skip_packed_value(bytes, pos));
  EXPECT_EQ(bytes.substr(pos), "rest");
}

// A tenth LEB128 byte gives only its lowest bit; one with its high bit set is damage.
TEST(PackedValue, Leb128TenthByte) {
  // Nine bytes that say "more follows" and carry zeros cover 9 * 7 = 63 bits, so the tenth
  // supplies bit 63. 01 gives 2^63, 02 gives 0 because its low bit is clear, and 80 is refused.
  // With the tag, 11 bytes are read.
  const std::string nine = "\x80\x80\x80\x80\x80\x80\x80\x80\x80"s;
  FieldTable table;
  std::size_t pos = 0;
  EXPECT_EQ(decode_packed_value("\x05"s + nine + "\x01", pos, table), json::Value(std::uint64_t{1} << 63));
  EXPECT_EQ(pos, 11u);
  pos = 0;
  EXPECT_EQ(decode_packed_value("\x05"s + nine + "\x02", pos, table), json::Value(std::uint64_t{0}));
  pos = 0;
  EXPECT_EQ(decode_packed_value("\x05"s + nine + "\x80", pos, table), std::nullopt);
}

TEST(FieldTableFile, Bytes) {
  std::string bytes = FieldTable::encode({"a", "name"});
  // Magic, version 1, CRC-32 with its lowest byte first, the name count, then each name's length
  // and bytes. "a" is written as \x61 because a plain letter would join the hex escape before it.
  EXPECT_EQ(bytes, "VRFT\x01\x85\x08\x3F\xC8\x02\x01\x61\x04name"s);
  auto table = FieldTable::decode(bytes);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->names, (std::vector<std::string>{"a", "name"}));
  EXPECT_EQ(table->ids.at("a"), 0u);
  EXPECT_EQ(table->ids.at("name"), 1u);

  EXPECT_EQ(FieldTable::encode({}), "VRFT\x01\x8D\xEF\x02\xD2\x00"s);
  auto empty = FieldTable::decode(FieldTable::encode({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(FieldTableFile, DamagedCopiesDecodeToNone) {
  std::string good = FieldTable::encode({"a", "name"});
  std::string bad_crc = good;
  // Changes the last letter of "name", not the stored checksum, so the two no longer agree.
  bad_crc.back() ^= 1;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_version = good;
  bad_version[4] = 2;
  const std::string cases[] = {
      "VRFT\x01\x00\x00\x00\x00"s,  // nine bytes: count missing
      good.substr(0, 8),
      bad_crc,
      bad_magic,
      bad_version,
      "VRFT\x01\x00\x00\x00\x00\x02\x01"s,  // name past the end (checksum fails first anyway)
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(FieldTable::decode(bytes), std::nullopt);
  }
  // C3 opens a two-byte sequence, but 28 is no continuation byte. The checksum is made right
  // below, so only the UTF-8 check can refuse the table.
  std::string body = "\x01\x02\xC3\x28"s;  // one name of invalid UTF-8, correct checksum
  std::string invalid = "VRFT\x01"s + "0000" + body;
  std::uint32_t crc = crc32(body);
  for (int i = 0; i < 4; ++i) invalid[5 + i] = static_cast<char>(crc >> (8 * i));
  EXPECT_EQ(FieldTable::decode(invalid), std::nullopt);
}

TEST(FieldTableFile, RepeatedNameMapsToLastId) {
  // `names` keeps all three entries, so positions still equal ids and id 0 still reads as "a";
  // only the way from name to id is decided by the last entry.
  auto table = FieldTable::decode(FieldTable::encode({"a", "b", "a"}));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->names.size(), 3u);
  EXPECT_EQ(table->ids.at("a"), 2u);
}

TEST(PackedValue, PacksExactlyUnlessAnIntegerExceeds64Bits) {
  // The outermost integers that fit are 2^64 - 1 and -2^63. Long digit runs inside strings do not
  // count, even after an escaped quote, and neither do numbers with a fraction or exponent,
  // however large.
  for (const char* text : {"{}", R"({"a":18446744073709551615,"b":-9223372036854775808,"c":[0,-0,1.5e300]})",
                           R"({"s":"123456789012345678901234567890","e":1e400000000000000000000,"f":-0.5})",
                           R"({"a":"\\\"1234567890123456789012345"})"}) {
    EXPECT_TRUE(packs_exactly(text)) << text;
  }
  // One step past either bound fails, at any depth. In the last text the string holds one escaped
  // backslash and ends at the next quote, so the long number after it is a real integer.
  for (const char* text :
       {R"({"a":18446744073709551616})", R"({"a":-9223372036854775809})",
        R"({"a":[1,{"b":123456789012345678901234567890}]})", R"({"s":"\\","a":99999999999999999999})"}) {
    EXPECT_FALSE(packs_exactly(text)) << text;
  }
}

}  // namespace
}  // namespace varnoke
