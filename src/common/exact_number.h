// A JSON number as the reader makes it (an unsigned 64-bit integer, a negative signed 64-bit
// integer or a 64-bit float) with its nearest double beside it, and the one order of numbers: by
// exact value across kinds, so 2^53 + 1 sorts above the float 2^53 and 2^63 against the float
// 9.223372036854776e18 compares as the numbers they are. 1 and 1.0 are equal in this order.
//
// The fast path compares the doubles: rounding to a double never reverses an order, so two
// different doubles order their numbers, and two equal doubles below 2^53 in size stand for equal
// numbers. Only equal doubles of 2^53 or more, where one double stands for several integers, look
// at the integers themselves.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace varnoke {

namespace json {
class Value;
}

// Doubles of this size or more are whole, and each is the nearest double of many integers.
inline constexpr double kRoundedIntegers = 9007199254740992.0;  // 2^53

// Whether a number whose nearest double is `approx` may differ from another of the same double:
// NaN, or 2^53 or more in size.
inline bool may_round(double approx) { return !(std::fabs(approx) < kRoundedIntegers); }

struct ExactNumber {
  enum class Kind : std::uint8_t { Float, Unsigned, Negative };

  double approx = 0;       // the nearest double; the value itself for a float
  std::uint64_t bits = 0;  // Unsigned: the value; Negative: the value's two's complement
  Kind kind = Kind::Float;

  ExactNumber() = default;
  // A double is the float it is, an integer the integer it is.
  ExactNumber(double x) : approx(x) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) ExactNumber(T v) {
    if constexpr (std::is_signed_v<T>) {
      *this = integer(static_cast<std::int64_t>(v));
    } else {
      *this = integer(static_cast<std::uint64_t>(v));
    }
  }

  static ExactNumber floating(double x) { return ExactNumber(x); }
  static ExactNumber integer(std::uint64_t v) { return ExactNumber(static_cast<double>(v), v, Kind::Unsigned); }
  // A non-negative value is Unsigned, as the reader makes it.
  static ExactNumber integer(std::int64_t v) {
    if (v >= 0) return integer(static_cast<std::uint64_t>(v));
    return ExactNumber(static_cast<double>(v), static_cast<std::uint64_t>(v), Kind::Negative);
  }
  // The integer a whole double below 2^53 in size stands for (the reader's kind for its sign).
  static ExactNumber whole(double x) {
    return x >= 0 ? integer(static_cast<std::uint64_t>(x)) : integer(static_cast<std::int64_t>(x));
  }
  // What a column holds for "no number".
  static ExactNumber none() { return floating(std::nan("")); }
  // The number of a JSON value, which must be a number.
  static ExactNumber of(const json::Value& value);

  bool is_integer() const { return kind != Kind::Float; }
  bool is_none() const { return std::isnan(approx); }
  // The JSON value it reads as: the integer, or the float.
  json::Value value() const;

  // Same kind and same bits (a plan's members compare so).
  bool operator==(const ExactNumber&) const = default;

 private:
  ExactNumber(double a, std::uint64_t b, Kind k) : approx(a), bits(b), kind(k) {}
};

// Equal doubles of 2^53 or more in size: the integers (or whole floats) they stand for.
std::partial_ordering compare_rounded(const ExactNumber& a, const ExactNumber& b);

// The order of two numbers by exact value; unordered when either is NaN.
inline std::partial_ordering compare_numbers(const ExactNumber& a, const ExactNumber& b) {
  const std::partial_ordering order = a.approx <=> b.approx;
  if (order != 0 || std::fabs(a.approx) < kRoundedIntegers) return order;
  return compare_rounded(a, b);
}

// -1, 0 or 1 by compare_numbers; 0 when unordered (NaN).
inline int compare_numbers_int(const ExactNumber& a, const ExactNumber& b) {
  const std::partial_ordering order = compare_numbers(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Same kind and same value: how a column or a group key tells 1 from 1.0 and 0.0 from -0.0.
inline bool same_spelling(const ExactNumber& a, const ExactNumber& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != ExactNumber::Kind::Float) return a.bits == b.bits;
  return std::bit_cast<std::uint64_t>(a.approx) == std::bit_cast<std::uint64_t>(b.approx);
}

}  // namespace varnoke
