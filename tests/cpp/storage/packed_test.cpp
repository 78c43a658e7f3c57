#include "storage/packed.h"

#include <gtest/gtest.h>

#include "common/hash.h"

namespace varnoke {
namespace {

using std::string_literals::operator""s;

std::string encoded(const json::Value& value, FieldTable& table) {
  std::string out;
  encode_packed_value(value, table, out);
  return out;
}

std::string encoded(const json::Value& value) {
  FieldTable table;
  return encoded(value, table);
}

std::string blob_of(std::string_view body) {
  std::string out = "\x02"s + "0000" + std::string(body);
  std::uint32_t crc = crc32(body);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

TEST(PackedValue, NumberAndScalarBytes) {
  struct Case {
    json::Value value;
    std::string bytes;
  };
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
      {json::Array{1, "a"}, "\x07\x02\x03\x02\x06\x01" "a"s},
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
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(PackedValue, ObjectsAndBlobs) {
  FieldTable table;
  EXPECT_EQ(encoded(json::Object{}, table), "\x08\x00"s);
  EXPECT_EQ(build_payload_blob(json::Object{}, table), "\x02\xF7\x98\x00\x89\x08\x00"s);

  json::Object one;
  one.set("a", 1);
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
  damaged.back() ^= 1;
  EXPECT_EQ(decode_payload_blob(damaged, table), std::nullopt);
  EXPECT_EQ(packed_field_value(damaged, "age", table), std::nullopt);
}

TEST(PackedValue, BlobDamageDecodesToNone) {
  FieldTable table;
  table.intern("a");
  const std::string bodies[] = {
      ""s,                                  // header only
      "\x09"s,                              // unused tag
      "\x04\x00\x00\x00\x00\x00\x00\xF0\x7F"s,  // infinity
      "\x04\x00\x00\x00\x00\x00\x00\xF8\x7F"s,  // NaN
      "\x04\x00\x00"s,                      // double cut short
      "\x06\x05" "abc"s,                    // string past the end
      "\x06\x02\xC3\x28"s,                  // invalid UTF-8
      "\x07\x03\x00\x00"s,                  // array shorter than its count
      "\x07\xFF\xFF\xFF\xFF\x0F"s,          // huge count, nothing behind it
      "\x08\x01\x01\x00"s,                  // id equal to the number of names
      "\x03\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"s,  // tenth LEB128 byte with high bit
      "\x03\x80"s,                          // LEB128 cut short
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(decode_payload_blob(blob_of(body), table), std::nullopt);
  }
  EXPECT_EQ(decode_payload_blob("\x02\x00\x00\x00"s, table), std::nullopt);     // shorter than a header
  EXPECT_EQ(decode_payload_blob("\x03" + blob_of("\x00"s).substr(1), table), std::nullopt);  // version
}

TEST(PackedValue, ExtraBytesAfterValueAreIgnored) {
  FieldTable table;
  EXPECT_EQ(decode_payload_blob(blob_of("\x03\x02trailing"s), table), json::Value(1));
}

TEST(PackedValue, RepeatedIdKeepsLaterValue) {
  FieldTable table;
  table.intern("a");
  auto value = decode_payload_blob(blob_of("\x08\x02\x00\x03\x02\x00\x03\x04"s), table);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_string(*value), R"({"a":2})");
}

TEST(PackedValue, DeepNestingFailsInsteadOfOverflowing) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "\x07\x01"s;
  body += "\x00"s;
  FieldTable table;
  EXPECT_EQ(decode_payload_blob(blob_of(body), table), std::nullopt);
  std::size_t pos = 0;
  EXPECT_FALSE(skip_packed_value(body, pos));
}

TEST(PackedValue, FieldLookupNeedsObjectBlob) {
  FieldTable table;
  table.intern("a");
  EXPECT_EQ(packed_field_value(blob_of("\x07\x01\x03\x02"s), "a", table), std::nullopt);
  EXPECT_EQ(packed_field_value(blob_of("\x08\x01\x00\x06\x01z"s), "a", table), json::Value("z"));
  FieldTable empty;
  EXPECT_EQ(packed_field_value(blob_of("\x08\x00"s), "a", empty), std::nullopt);
}

TEST(PackedValue, SkipMatchesDecode) {
  json::Value value = json::parse(R"([1,-2,3.5,"str",{"k":[true,false,null]},18446744073709551615])");
  FieldTable table;
  std::string bytes = encoded(value, table) + "rest";
  std::size_t pos = 0;
  ASSERT_TRUE(skip_packed_value(bytes, pos));
  EXPECT_EQ(bytes.substr(pos), "rest");
}

// A tenth LEB128 byte gives only its lowest bit; one with its high bit set is damage.
TEST(PackedValue, Leb128TenthByte) {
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
  std::string body = "\x01\x02\xC3\x28"s;  // one name of invalid UTF-8, correct checksum
  std::string invalid = "VRFT\x01"s + "0000" + body;
  std::uint32_t crc = crc32(body);
  for (int i = 0; i < 4; ++i) invalid[5 + i] = static_cast<char>(crc >> (8 * i));
  EXPECT_EQ(FieldTable::decode(invalid), std::nullopt);
}

TEST(FieldTableFile, RepeatedNameMapsToLastId) {
  auto table = FieldTable::decode(FieldTable::encode({"a", "b", "a"}));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->names.size(), 3u);
  EXPECT_EQ(table->ids.at("a"), 2u);
}

}  // namespace
}  // namespace varnoke
