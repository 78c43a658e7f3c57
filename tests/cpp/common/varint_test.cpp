/*
 * Pins the byte form of variable-length integers in both directions, the refusal of malformed
 * input, and the zigzag mapping of signed values to unsigned ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/varint.h"

namespace varnoke {
namespace {

TEST(Varint, Uleb128RoundTripsAndEncodings) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  // Zero is built by count because a literal would end at its NUL and compare as empty. 300
  // becomes 0xac 0x02: low seven bits 44 plus the continuation bit, then 2 * 128.
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    std::string out;
    put_uleb128(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // Trailing bytes show that a read removes just the number from the view.
    out += "tail";
    std::string_view in = out;
    std::uint64_t v = 0;
    ASSERT_TRUE(get_uleb128(in, v)) << c.value;
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(in, "tail");
  }
}

TEST(Varint, Uleb128RefusesTruncationAndOverflow) {
  const std::string bad[] = {
      "",
      "\x80",
      "\xff\xff\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02",          // 65 bits
      "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00",      // eleven bytes
  };
  for (const auto& b : bad) {
    std::string_view in = b;
    // The nonzero start value reveals any write by a refused read.
    std::uint64_t v = 42;
    EXPECT_FALSE(get_uleb128(in, v)) << b.size();
    EXPECT_EQ(in.size(), b.size());
    EXPECT_EQ(v, 42u);
  }
}

TEST(Varint, Zigzag) {
  const std::int64_t values[] = {0, -1, 1, -2, 2, INT64_MAX, INT64_MIN};
  // Non-negative n maps to 2n and negative n to -2n - 1, so -2 gives 3.
  const std::uint64_t encoded[] = {0, 1, 2, 3, 4, UINT64_MAX - 1, UINT64_MAX};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(zigzag_encode(values[i]), encoded[i]);
    EXPECT_EQ(zigzag_decode(encoded[i]), values[i]);
  }
}

}  // namespace
}  // namespace varnoke
