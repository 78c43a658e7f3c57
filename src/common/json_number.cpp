/*
 * Reads the parts of a JSON number that do not stay a 64-bit integer: surplus integer digits, the
 * fraction and the exponent. Each step moves p_ along the text and hands a 64-bit significand and
 * a decimal exponent to the next, ending in to_double(). That either does one exact-operand
 * multiplication or division, or parses the text from digits_ to p_ again, so p_ must stand just
 * past the number by then.
 */
#include "common/json_number.h"

#include <algorithm>
#include <charconv>

#include "common/error.h"

namespace varnoke::json {

namespace {

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

void NumberReader::error(const char* message) const {
  throw JsonError::at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                      static_cast<std::size_t>(p_ - begin_), message);
}

void NumberReader::peek_error(const char* message) const {
  const auto size = static_cast<std::size_t>(end_ - begin_);
  throw JsonError::at(std::string_view(begin_, size), std::min(static_cast<std::size_t>(p_ - begin_) + 1, size),
                      message);
}

// Starts at the digit that no longer fitted; digits from there on only raise the exponent.
// 18446744073709551616 arrives with significand 1844674407370955161 and ends with exponent 1.
double NumberReader::read_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    const int c = peek();
    if (is_digit(c)) {
      ++p_;
      ++exponent;
    } else if (c == '.') {
      return read_fraction(positive, significand, exponent, true);
    } else if (c == 'e' || c == 'E') {
      return read_exponent(positive, significand, exponent, true);
    } else {
      return to_double(positive, significand, exponent, true);
    }
  }
}

double NumberReader::read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent, bool truncated) {
  ++p_;
  std::int32_t fraction_digits = 0;
  int c;
  while (is_digit(c = peek())) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows(significand, digit)) {
      // Later digits no longer change the significand; they reach the value through the text.
      truncated = true;
      while (is_digit(peek())) ++p_;
      // -1 records that digits were present though none was taken, so the empty-fraction check
      // below does not fire. This happens in 18446744073709551615.5, where the max() below then
      // leaves the exponent at 0.
      if (fraction_digits == 0) fraction_digits = -1;
      break;
    }
    ++p_;
    significand = significand * 10 + digit;
    ++fraction_digits;
  }
  if (fraction_digits == 0) {
    if (p_ < end_) peek_error("invalid number");
    peek_error("EOF while parsing a value");
  }
  // Each digit taken shifts the point: 1.25 has significand 125 and exponent -2.
  exponent -= std::max(fraction_digits, 0);
  c = peek();
  if (c == 'e' || c == 'E') return read_exponent(positive, significand, exponent, truncated);
  return to_double(positive, significand, exponent, truncated);
}

double NumberReader::read_exponent(bool positive, std::uint64_t significand, std::int32_t starting, bool truncated) {
  ++p_;
  bool positive_exp = true;
  int c = peek();
  if (c == '+' || c == '-') {
    positive_exp = c == '+';
    ++p_;
  }
  if (p_ == end_) error("EOF while parsing a value");
  c = static_cast<unsigned char>(*p_++);
  if (!is_digit(c)) error("invalid number");
  std::int32_t exp = c - '0';
  while (is_digit(c = peek())) {
    ++p_;
    const std::int32_t digit = c - '0';
    // Tests whether exp * 10 + digit would pass INT32_MAX before computing it, since signed
    // overflow is undefined.
    if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // An error rather than infinity; anything else is a zero.
      if (significand != 0 && positive_exp) error("number out of range");
      while (is_digit(peek())) ++p_;
      // The remaining exponent digits have been passed over, so reading resumes after the number,
      // and the sign survives in -0.0.
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  // Summed in 64 bits because the two together can leave the 32-bit range. 1.25e3 gives -2 + 3 =
  // 1, so 125 * 10.
  std::int64_t total = positive_exp ? std::int64_t{starting} + exp : std::int64_t{starting} - exp;
  total = std::clamp<std::int64_t>(total, INT32_MIN, INT32_MAX);
  return to_double(positive, significand, static_cast<std::int32_t>(total), truncated);
}

double NumberReader::to_double(bool positive, std::uint64_t significand, std::int32_t exponent, bool truncated) const {
  double value;
  if (significand == 0) {
    value = 0.0;
  } else if (!truncated && significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // Both operands are exact, so the one rounding gives the nearest float.
    value = static_cast<double>(significand);
    value = exponent >= 0 ? value * kPow10[exponent] : value / kPow10[-exponent];
  } else {
    // Uses the text itself, so dropped digits still count towards the rounding.
    value = slow_to_double(significand, exponent);
  }
  return positive ? value : -value;
}

// digits_ lies past any minus sign, so the result is a magnitude and to_double() applies the sign.
// The arguments serve only to tell too large from too small.
double NumberReader::slow_to_double(std::uint64_t significand, std::int32_t exponent) const {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(digits_, p_, value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small a zero.
    int magnitude = 0;
    // Counts the digits after the first, which gives the power of ten of the leading digit: 1e400
    // yields 0 + 400 and is an error, 123e-500 yields 2 - 500 and becomes zero.
    for (std::uint64_t s = significand; s >= 10; s /= 10) ++magnitude;
    if (std::int64_t{magnitude} + exponent > 0) error("number out of range");
    return 0.0;
  }
  if (ec != std::errc() || ptr != p_) error("invalid number");
  if (value > 1.7976931348623157e308) error("number out of range");
  return value;
}

}  // namespace varnoke::json
