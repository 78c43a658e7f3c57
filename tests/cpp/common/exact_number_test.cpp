// The exact order of numbers across kinds, against the order of the real numbers they are: two
// integers, an integer and a float, and two floats, near 2^53, 2^63 and 2^64.
#include "common/exact_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/json_value.h"

namespace varnoke {
namespace {

constexpr std::uint64_t k53 = std::uint64_t{1} << 53;
constexpr std::uint64_t k63 = std::uint64_t{1} << 63;

ExactNumber u(std::uint64_t v) { return ExactNumber::integer(v); }
ExactNumber i(std::int64_t v) { return ExactNumber::integer(v); }
ExactNumber f(double v) { return ExactNumber::floating(v); }

// Numbers in ascending order; neighbours in the list that are equal in value are marked.
struct Ordered {
  ExactNumber number;
  bool equals_previous = false;
};

TEST(ExactNumberTest, OrdersByExactValue) {
  const std::vector<Ordered> ascending = {
      {f(-std::numeric_limits<double>::infinity())},
      {f(-0x1p64)},
      {i(std::numeric_limits<std::int64_t>::min())},
      {f(-0x1p63), true},
      {i(std::numeric_limits<std::int64_t>::min() + 1)},
      {i(-std::int64_t(k53) - 1)},
      {i(-std::int64_t(k53))},
      {f(-0x1p53), true},
      {i(-1)},
      {f(-0.5)},
      {f(-0.0)},
      {u(0), true},
      {f(0.0), true},
      {f(1e-300)},
      {u(1)},
      {f(1.0), true},
      {u(k53 - 1)},
      {u(k53)},
      {f(0x1p53), true},
      {u(k53 + 1)},
      {u(k53 + 2)},
      {f(0x1p53 + 2), true},
      {u(k63 - 1)},
      {u(k63)},
      {f(0x1p63), true},
      {u(k63 + 1)},
      {u(~std::uint64_t{0} - 1)},
      {u(~std::uint64_t{0})},
      {f(0x1p64)},
      {f(1e300)},
      {f(std::numeric_limits<double>::infinity())},
  };
  // The place of each number's value among the distinct values.
  std::vector<int> rank;
  for (const Ordered& at : ascending) rank.push_back(rank.empty() ? 0 : rank.back() + (at.equals_previous ? 0 : 1));
  for (std::size_t a = 0; a < ascending.size(); ++a) {
    for (std::size_t b = 0; b < ascending.size(); ++b) {
      EXPECT_EQ(compare_numbers(ascending[a].number, ascending[b].number), rank[a] <=> rank[b]) << a << " " << b;
    }
  }
}

TEST(ExactNumberTest, NanIsUnordered) {
  EXPECT_EQ(compare_numbers(f(std::nan("")), u(1)), std::partial_ordering::unordered);
  EXPECT_EQ(compare_numbers(u(k53), f(std::nan(""))), std::partial_ordering::unordered);
  EXPECT_EQ(compare_numbers_int(f(std::nan("")), f(std::nan(""))), 0);
}

TEST(ExactNumberTest, KeepsTheKindTheReaderMakes) {
  EXPECT_EQ(json::to_string(ExactNumber::of(json::Value(std::uint64_t{9007199254740993})).value()), "9007199254740993");
  EXPECT_EQ(json::to_string(ExactNumber::of(json::Value(std::int64_t{-5})).value()), "-5");
  EXPECT_EQ(json::to_string(ExactNumber::of(json::Value(5.0)).value()), "5.0");
  EXPECT_EQ(json::to_string(ExactNumber::whole(-3.0).value()), "-3");
  EXPECT_EQ(i(7).kind, ExactNumber::Kind::Unsigned);  // a non-negative integer is unsigned
  EXPECT_TRUE(same_spelling(i(7), u(7)));
  EXPECT_FALSE(same_spelling(u(1), f(1.0)));
  EXPECT_FALSE(same_spelling(f(0.0), f(-0.0)));
  EXPECT_FALSE(same_spelling(i(-1), u(~std::uint64_t{0})));
  // An integer beyond 2^53 keeps itself beside the double that rounds it.
  EXPECT_EQ(u(k53 + 1).approx, 0x1p53);
  EXPECT_TRUE(may_round(0x1p53));
  EXPECT_FALSE(may_round(0x1p53 - 1));
}

}  // namespace
}  // namespace varnoke
