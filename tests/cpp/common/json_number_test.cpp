// Both JSON readers (the value reader and the record cursor) read numbers by one grammar: every text
// here must give the same kind and the same bits from both, equal to the expected value (floats: the
// correctly rounded strtod result), or the same refusal at the same place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_cursor.h"
#include "common/json_value.h"

namespace varnoke {
namespace {

enum class Expect { UInt, Int, Double, Error };

struct NumberCase {
  std::string text;
  Expect expect;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // Int
  std::string error;    // Error: the full message with its position
};

NumberCase uint_case(std::string text, std::uint64_t u) { return {std::move(text), Expect::UInt, u}; }
NumberCase int_case(std::string text, std::int64_t i) { return {std::move(text), Expect::Int, 0, i}; }
NumberCase double_case(std::string text) { return {std::move(text), Expect::Double}; }
NumberCase error_case(std::string text, std::string error) {
  return {std::move(text), Expect::Error, 0, 0, std::move(error)};
}

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The value or the message of a whole text, read one way or the other.
struct Outcome {
  std::optional<json::Value> value;
  std::string error;
};

template <class Read>
Outcome outcome_of(Read&& read) {
  try {
    return {read(), ""};
  } catch (const JsonError& e) {
    return {std::nullopt, e.what()};
  }
}

Outcome by_value_reader(const std::string& text) {
  return outcome_of([&] { return json::parse(text); });
}

Outcome by_cursor(const std::string& text) {
  return outcome_of([&] {
    JsonCursor c(text);
    json::Value v = c.read_value();
    c.finish();
    return v;
  });
}

const NumberCase kCases[] = {
    // Integers around the 64-bit limits: u64 up to 2^64 - 1, i64 down to -2^63, floats beyond.
    uint_case("0", 0),
    uint_case("9223372036854775807", 9223372036854775807u),
    uint_case("9223372036854775808", 9223372036854775808u),
    uint_case("18446744073709551615", UINT64_MAX),
    double_case("18446744073709551616"),
    double_case("18446744073709551625"),
    double_case("184467440737095516150"),
    int_case("-1", -1),
    int_case("-9223372036854775807", -9223372036854775807),
    int_case("-9223372036854775808", INT64_MIN),
    double_case("-9223372036854775809"),
    double_case("-18446744073709551615"),
    double_case("-18446744073709551616"),
    uint_case("9007199254740993", 9007199254740993u),
    // Negative zero is a float; so is every fraction and exponent.
    double_case("-0"),
    double_case("-0.0"),
    double_case("0.0"),
    double_case("0e0"),
    double_case("1E+2"),
    double_case("1e-2"),
    double_case("12.5e-1"),
    double_case("-2.5e-7"),
    // Exact fast path and its edges: 1e22 is exact, 1e23 and 2^53 + 1 are not.
    double_case("1e22"),
    double_case("1e23"),
    double_case("123456789e-22"),
    double_case("9007199254740993.0"),
    double_case("9007199254740993e0"),
    // 17 and more significant digits, halfway cases, and digits beyond what a u64 holds.
    double_case("0.1"),
    double_case("0.30000000000000004"),
    double_case("1.00000000000000011102230246251565404236316680908203125"),
    double_case("1.00000000000000011102230246251565404236316680908203126"),
    double_case("123456789012345678901234567890"),
    double_case("1234567890123456789012.5e-3"),
    double_case("0.000000000000000000000012345678901234567890123"),
    double_case("1000000000066666666666666666666666666666666600000.0"),
    // Huge and tiny: the largest finite, subnormals, underflow to a signed zero.
    double_case("1.7976931348623157e308"),
    double_case("1.7976931348623158e308"),
    double_case("2.2250738585072011e-308"),
    double_case("2.2250738585072012e-308"),
    double_case("4.9e-324"),
    double_case("2.4703282292062328e-324"),
    double_case("2.4703282292062327e-324"),
    double_case("1e-400"),
    double_case("-1e-400"),
    double_case("0e400"),
    double_case("1e-2147483649"),
    double_case("-1e-99999999999"),
    double_case("0e99999999999"),
    // Refusals.
    error_case("1.7976931348623159e308", "number out of range at line 1 column 22"),
    error_case("1e400", "number out of range at line 1 column 5"),
    error_case("-1e400", "number out of range at line 1 column 6"),
    error_case("1e2147483648", "number out of range at line 1 column 12"),
    error_case("01", "invalid number at line 1 column 2"),
    error_case("-01", "invalid number at line 1 column 3"),
    error_case("-", "EOF while parsing a value at line 1 column 1"),
    error_case("--1", "invalid number at line 1 column 2"),
    error_case("-a", "invalid number at line 1 column 2"),
    error_case("1.", "EOF while parsing a value at line 1 column 2"),
    error_case("1.e5", "invalid number at line 1 column 3"),
    error_case("1e", "EOF while parsing a value at line 1 column 2"),
    error_case("1e+", "EOF while parsing a value at line 1 column 3"),
    error_case("1ea", "invalid number at line 1 column 3"),
    error_case("1.5x", "trailing characters at line 1 column 4"),
    error_case(".5", "expected value at line 1 column 1"),
    error_case("+1", "expected value at line 1 column 1"),
    error_case("\n  1.", "EOF while parsing a value at line 2 column 4"),
};

TEST(JsonNumberGrammar, BothReadersGiveTheSameBitsAndRefusals) {
  for (const NumberCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const Outcome by_value = by_value_reader(c.text);
    const Outcome by_record = by_cursor(c.text);
    if (c.expect == Expect::Error) {
      EXPECT_FALSE(by_value.value);
      EXPECT_EQ(by_value.error, c.error);
      EXPECT_EQ(by_record.error, c.error);
      continue;
    }
    ASSERT_TRUE(by_value.value) << by_value.error;
    ASSERT_TRUE(by_record.value) << by_record.error;
    for (const json::Value& v : {*by_value.value, *by_record.value}) {
      switch (c.expect) {
        case Expect::UInt:
          ASSERT_TRUE(v.is_u64());
          EXPECT_EQ(v.as_u64(), c.u);
          break;
        case Expect::Int:
          ASSERT_TRUE(v.kind() == json::Kind::Int);
          EXPECT_EQ(v.as_i64(), c.i);
          break;
        default: ASSERT_TRUE(v.is_f64()); EXPECT_EQ(bits(v.as_f64()), bits(std::strtod(c.text.c_str(), nullptr)));
      }
    }
  }
}

// The typed reads take the same numbers: a float where a float is wanted, and the integer kinds
// refused by name where an unsigned integer is wanted.
TEST(JsonNumberGrammar, TypedReadsShareTheGrammar) {
  for (const char* text : {"1e23", "-0", "9007199254740993.0", "2.4703282292062328e-324"}) {
    JsonCursor c(text);
    EXPECT_EQ(bits(c.read_f64()), bits(std::strtod(text, nullptr))) << text;
  }
  auto u64_error = [](const char* text) {
    try {
      JsonCursor(text).read_u64();
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  EXPECT_EQ(u64_error("-9223372036854775808"),
            "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20");
  EXPECT_EQ(u64_error("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
  EXPECT_EQ(u64_error("-0"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  EXPECT_EQ(u64_error("1e400"), "number out of range at line 1 column 5");
}

// An unsigned integer read where one is wanted gives what the general number reader gives for the
// same text (value and the place it stops, or its error), at every length and word boundary.
TEST(JsonNumberGrammar, UnsignedReadsAgreeWithTheNumberReader) {
  auto outcome = [](const std::string& text, bool as_u64) {
    JsonCursor c(text);
    try {
      std::uint64_t v = 0;
      if (as_u64) {
        v = c.read_u64();
      } else {
        const json::Value value = c.read_value();
        if (!value.is_u64()) return std::string("not u64");
        v = value.as_u64();
      }
      return std::to_string(v) + " at " + std::to_string(c.position());
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
  };
  std::vector<std::string> texts = {"0",
                                    "00",
                                    "01",
                                    "0.5",
                                    "7",
                                    "7]",
                                    "7,8",
                                    "7.",
                                    "7e2",
                                    "7E2",
                                    "12345678",
                                    "1234567812345678",
                                    "12345678123456789",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "99999999999999999999",
                                    "100000000000000000000",
                                    "9999999999999999999",
                                    " 42 ",
                                    "4x",
                                    "123456789012345678901234"};
  for (const char* digits : {"1", "98", "18446744073709551615"}) {
    const std::string run(digits);
    for (std::size_t n = 1; n <= run.size(); ++n) texts.push_back(run.substr(0, n) + ",");
  }
  for (const std::string& text : texts) {
    const std::string general = outcome(text, false);
    const std::string typed = outcome(text, true);
    if (general == "not u64") {
      EXPECT_NE(typed.find("expected u64"), std::string::npos) << text << ": " << typed;
    } else {
      EXPECT_EQ(typed, general) << text;
    }
  }
}

}  // namespace
}  // namespace varnoke
