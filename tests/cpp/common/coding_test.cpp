/*
 * Pins the byte layout that the integer, float and LEB128 writers produce, and checks that the
 * matching readers return the same values. Expected bytes are spelled out as literals, so a writer
 * and reader that changed together would still fail. The refusal tests hold readers to one
 * contract: a value that does not fit the remaining bytes yields nullopt and leaves the position
 * alone. The last test feeds the size checks operands whose plain sum or product would wrap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/coding.h"

namespace varnoke {
namespace {

using namespace std::string_literals;

TEST(Coding, FixedWidthValuesAreLittleEndian) {
  std::string out;
  put_u16(out, 0x0102);
  put_u32(out, 0x03040506);
  put_u64(out, 0x0708090A0B0C0D0Eull);
  put_f64(out, 1.0);
  // The s suffix keeps the zero bytes of 1.0 (0x3FF0000000000000), at which a plain literal would
  // end.
  EXPECT_EQ(out, "\x02\x01\x06\x05\x04\x03\x0E\x0D\x0C\x0B\x0A\x09\x08\x07"s + "\0\0\0\0\0\0\xF0\x3F"s);
  // Overwrites the two bytes of the u16 and the low half of the u32, so the bytes 04 03 left at
  // offset 4 read as 0x0304. The u64 still starts at 2 + 4 = 6 and the double at 14.
  store_u32(out.data(), 0xAABBCCDD);
  EXPECT_EQ(out.substr(0, 4), "\xDD\xCC\xBB\xAA");
  EXPECT_EQ(load_u16(out.data() + 4), 0x0304);
  EXPECT_EQ(read_u64_at(out, 6), 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(load_f64(out.data() + 14), 1.0);
}

TEST(Coding, Leb128RoundTripsAndEncodings) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 is 2 * 128 +
  // 44, so 0x2C | 0x80 = 0xAC, then 0x02.
  const Case cases[] = {
      {0, "\0"s},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {624485, "\xE5\x8E\x26"},
      {std::uint64_t{1} << 63, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    std::string out;
    put_uleb128(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(uleb128_size(c.value), c.bytes.size()) << c.value;
    // Ten bytes hold any 64-bit value: nine carry 63 bits and the tenth carries bit 63.
    char stored[10];
    EXPECT_EQ(std::string(stored, store_uleb128(stored, c.value)), c.bytes) << c.value;
    // Bytes after the value show that reading stops at its last byte, not at the end of the input.
    out += "tail";
    for (bool strict : {false, true}) {
      ByteReader in(out);
      EXPECT_EQ(strict ? in.leb128_strict() : in.leb128(), c.value);
      EXPECT_EQ(in.rest(), "tail");
      const char* at = out.data();
      std::uint64_t value = 0;
      EXPECT_TRUE(read_uleb128(at, out.data() + out.size(), value, strict));
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(at, out.data() + c.bytes.size());
    }
  }
}

// The two readings differ only in a tenth byte above 1; both refuse a cut value and a tenth byte
// with its high bit set, and a refusal consumes nothing.
TEST(Coding, Leb128TenthByteAndRefusals) {
  // Nine continuation bytes supply 63 zero bits, leaving room for only the lowest bit of a tenth.
  // The lenient reading drops the rest, so a tenth byte of 0x02 gives 0.
  const std::string nine = "\x80\x80\x80\x80\x80\x80\x80\x80\x80"s;
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> lenient;
    std::optional<std::uint64_t> strict;
  };
  const Case cases[] = {
      {nine + "\x02", 0, std::nullopt},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, UINT64_MAX, std::nullopt},
      {nine + "\x80\x00"s, std::nullopt, std::nullopt},
      {nine, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\x80", std::nullopt, std::nullopt},
      {"\xff\xff\xff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ByteReader lenient(c.bytes), strict(c.bytes);
    EXPECT_EQ(lenient.leb128(), c.lenient) << testing::PrintToString(c.bytes);
    EXPECT_EQ(strict.leb128_strict(), c.strict) << testing::PrintToString(c.bytes);
    if (!c.lenient) EXPECT_EQ(lenient.position(), 0u);
    if (!c.strict) EXPECT_EQ(strict.position(), 0u);
    for (bool is_strict : {false, true}) {
      const char* at = c.bytes.data();
      std::uint64_t value = 0;
      const bool read = read_uleb128(at, c.bytes.data() + c.bytes.size(), value, is_strict);
      EXPECT_EQ(read ? std::optional(value) : std::nullopt, is_strict ? c.strict : c.lenient)
          << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Coding, Zigzag) {
  const std::int64_t values[] = {0, -1, 1, -2, 2, INT64_MAX, INT64_MIN};
  // Non-negative n maps to 2n and negative n to -2n - 1, so INT64_MIN lands on UINT64_MAX without
  // overflow.
  const std::uint64_t encoded[] = {0, 1, 2, 3, 4, UINT64_MAX - 1, UINT64_MAX};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(zigzag_encode(values[i]), encoded[i]);
    EXPECT_EQ(zigzag_decode(encoded[i]), values[i]);
  }
}

// One record of every kind of field, read back from every prefix of its bytes: the fields that lie
// wholly inside the prefix read back, the one the cut falls in is refused without moving the
// position, and nothing after it is reached.
TEST(Coding, ReaderRefusesAFieldCutAtAnyByte) {
  std::string record;
  record += '\x07';
  put_u16(record, 0xBEEF);
  put_u32(record, 0xDEADBEEF);
  put_u64(record, 0x0123456789ABCDEFull);
  put_uleb128(record, 300);
  put_uleb128(record, 5);
  record += "hello";
  const std::size_t ends[] = {1, 3, 7, 15, 17, 18, 23};  // where each field ends

  for (std::size_t cut = 0; cut <= record.size(); ++cut) {
    ByteReader in(std::string_view(record).substr(0, cut));
    std::size_t fields_read = 0;
    // Returns whether the field was read, so the && chain below stops at the first refusal and the
    // position stays where that field starts.
    auto step = [&](auto value, auto expected) {
      if (value) {
        EXPECT_EQ(*value, expected) << "cut " << cut;
        ++fields_read;
      }
      return value.has_value();
    };
    const bool whole = step(in.u8(), std::uint8_t{7}) && step(in.u16(), std::uint16_t{0xBEEF}) &&
                       step(in.u32(), std::uint32_t{0xDEADBEEF}) && step(in.u64(), 0x0123456789ABCDEFull) &&
                       step(in.leb128(), std::uint64_t{300}) && step(in.leb128(), std::uint64_t{5}) &&
                       step(in.bytes(5), std::string_view("hello"));
    // Counts the ends not beyond the cut: a cut at 16 splits the two bytes of 300, so four fields
    // are complete and the position must be 15.
    const std::size_t complete =
        static_cast<std::size_t>(std::upper_bound(std::begin(ends), std::end(ends), cut) - std::begin(ends));
    EXPECT_EQ(fields_read, complete) << "cut " << cut;
    EXPECT_EQ(whole, cut == record.size()) << "cut " << cut;
    EXPECT_EQ(in.position(), complete == 0 ? 0 : ends[complete - 1]) << "cut " << cut;
  }
}

TEST(Coding, ReaderBytesAndStartBounds) {
  ByteReader in("abc", 1);
  EXPECT_EQ(in.bytes(3), std::nullopt);
  // From position 1, adding UINT64_MAX would wrap to 0 and seem to fit.
  EXPECT_EQ(in.bytes(UINT64_MAX), std::nullopt);
  EXPECT_EQ(in.bytes(2), "bc");
  EXPECT_EQ(in.bytes(0), "");
  EXPECT_EQ(in.u8(), std::nullopt);
  // A start beyond the end leaves nothing to read; 3 - 10 must not wrap to a huge count.
  ByteReader past("abc", 10);
  EXPECT_EQ(past.left(), 0u);
  EXPECT_EQ(past.u8(), std::nullopt);
}

TEST(Coding, SizeChecksNeverOverflow) {
  EXPECT_TRUE(range_fits(10, 4, 6));
  EXPECT_FALSE(range_fits(10, 4, 7));
  EXPECT_FALSE(range_fits(10, 11, 0));
  EXPECT_FALSE(range_fits(10, 1, UINT64_MAX));
  EXPECT_TRUE(table_fits(24, 8, 2, 8));
  EXPECT_FALSE(table_fits(24, 8, 3, 8));
  // UINT64_MAX / 4 entries of 8 bytes, plus 8, wrap to exactly 0 in 64 bits, which a plain sum
  // would accept.
  EXPECT_FALSE(table_fits(24, 8, UINT64_MAX / 4, 8));
}

}  // namespace
}  // namespace varnoke
