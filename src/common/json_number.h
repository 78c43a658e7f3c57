// The number grammar of the JSON readers (the value reader and the typed-record cursor), so that both
// read every number text to the same value and refuse it with the same message at the same place.
// Integers that fit stay integers (u64, or i64 when negative); -0, fractions, exponents and
// integers too large for 64 bits become the nearest 64-bit float.
#pragma once

#include <cstdint>

#include "common/json_value.h"

namespace varnoke::json {

struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Double };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number of_uint(std::uint64_t v) { return Number{Kind::UInt, v, 0, 0}; }
  static Number of_int(std::int64_t v) { return Number{Kind::Int, 0, v, 0}; }
  static Number of_double(double v) { return Number{Kind::Double, 0, 0, v}; }

  Value value() const {
    switch (kind) {
      case Kind::UInt: return Value(u);
      case Kind::Int: return Value(i);
      case Kind::Double: break;
    }
    return Value(f);
  }
};

// Reads one number of the text [begin, end) from `p`, which is just past the minus sign when
// `positive` is false and at the first digit otherwise, and leaves `p` past the number. Throws
// JsonError positioned in that text: "EOF while parsing a value", "invalid number" or "number out of
// range".
class NumberReader {
 public:
  NumberReader(const char* begin, const char*& p, const char* end) : begin_(begin), p_(p), end_(end) {}

  Number read(bool positive) {
    digits_ = p_;
    if (p_ == end_) error("EOF while parsing a value");
    int c = static_cast<unsigned char>(*p_++);
    std::uint64_t significand;
    if (c == '0') {
      if (is_digit(peek())) peek_error("invalid number");
      significand = 0;
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (is_digit(c = peek())) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (overflows(significand, digit)) return Number::of_double(read_long_integer(positive, significand));
        ++p_;
        significand = significand * 10 + digit;
      }
    } else {
      error("invalid number");
    }
    c = peek();
    if (c == '.') return Number::of_double(read_fraction(positive, significand, 0, false));
    if (c == 'e' || c == 'E') return Number::of_double(read_exponent(positive, significand, 0, false));
    if (positive) return Number::of_uint(significand);
    if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Number::of_double(-static_cast<double>(significand));
    }
    return Number::of_int(static_cast<std::int64_t>(0 - significand));
  }

 private:
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  // Whether significand * 10 + digit no longer fits in 64 bits.
  static bool overflows(std::uint64_t significand, std::uint64_t digit) {
    return significand >= UINT64_MAX / 10 && (significand > UINT64_MAX / 10 || digit > UINT64_MAX % 10);
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : 0; }

  // Past the byte last read, or at the byte about to be read (at most the end).
  [[noreturn]] void error(const char* message) const;
  [[noreturn]] void peek_error(const char* message) const;

  double read_long_integer(bool positive, std::uint64_t significand);
  // From the decimal point; `truncated` when digits were already dropped from the significand.
  double read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent, bool truncated);
  // From the "e".
  double read_exponent(bool positive, std::uint64_t significand, std::int32_t starting, bool truncated);
  // The number text [digits_, p_), which reads as about significand * 10^exponent.
  double to_double(bool positive, std::uint64_t significand, std::int32_t exponent, bool truncated) const;
  double slow_to_double(std::uint64_t significand, std::int32_t exponent) const;

  const char* begin_;
  const char*& p_;
  const char* end_;
  const char* digits_ = nullptr;  // the first digit
};

}  // namespace varnoke::json
