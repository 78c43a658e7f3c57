// Floats in stored plans: a bound read back is the nearest double to its digits, so every float the
// writer puts in a logged step list reads back bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "common/error.h"
#include "plan/plan_json.h"

namespace varnoke {
namespace {

double read_bound(const std::string& number) {
  Step step = parse_step(R"({"WhereGt":["a",)" + number + "]}");
  return std::get<Step::WhereGt>(step.v).bound.approx;
}

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(PlanJsonFloat, ReadsTheNearestDouble) {
  const char* cases[] = {
      "0.30000000000000004",
      "4.520087423683831e+186",
      "6.458023373509767e+242",
      "1.2459833914505327e-245",
      "1.7976931348623157e308",
      "2.2250738585072014e-308",
      "5e-324",
      "-9.87654321e-300",
      "1000000000066666666666666666666666666666666600000.0",
      "123456789012345678901234567890",
      "0.1",
      "-2.5e-7",
  };
  for (const char* text : cases) {
    EXPECT_EQ(bits(read_bound(text)), bits(std::strtod(text, nullptr))) << text;
  }
}

TEST(PlanJsonFloat, OutOfRangeAndUnderflow) {
  for (const char* text : {"1e400", "-1.8e308", "17976931348623159e292"}) {
    try {
      read_bound(text);
      ADD_FAILURE() << text << " read";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), "number out of range") << text;
    }
  }
  EXPECT_EQ(bits(read_bound("1e-400")), bits(0.0));
  EXPECT_EQ(bits(read_bound("-1e-400")), bits(-0.0));
  EXPECT_EQ(bits(read_bound("0e999")), bits(0.0));
}

// An integer bound keeps its kind and value beyond 2^53; a float bound of the same double stays a float.
TEST(PlanJsonFloat, IntegerBoundsReadBackAsIntegers) {
  const StepList steps = {Step::WhereGt{"a", ExactNumber::integer(std::uint64_t{9007199254740993})},
                          Step::WhereLte{"a", ExactNumber::integer(std::int64_t{-9223372036854775807 - 1})},
                          Step::WhereBetween{"a", ExactNumber::integer(~std::uint64_t{0}), 9007199254740992.0}};
  std::string text;
  serialize_step_list(steps, text);
  EXPECT_EQ(text, R"([{"WhereGt":["a",9007199254740993]},{"WhereLte":["a",-9223372036854775808]},)"
                  R"({"WhereBetween":["a",18446744073709551615,9007199254740992.0]}])");
  EXPECT_EQ(parse_step_list(text), steps);
}

TEST(PlanJsonFloat, WrittenStepListsReadBackExactly) {
  std::mt19937_64 rng(7);
  StepList steps;
  while (steps.size() < 3000) {
    double d;
    std::uint64_t b = rng();
    std::memcpy(&d, &b, sizeof d);
    if (std::isfinite(d)) steps.push_back(Step::WhereGt{"a", d});
  }
  std::string text;
  serialize_step_list(steps, text);
  EXPECT_EQ(parse_step_list(text), steps);
}

}  // namespace
}  // namespace varnoke
