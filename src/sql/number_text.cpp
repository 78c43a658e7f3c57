/*
 * Turns a double into message text in two styles, both settling NaN and the infinities first so
 * that the std::to_chars helpers see finite values alone. The debug style then picks fixed or
 * exponent notation by magnitude, while the display style stays fixed.
 */
#include "sql/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace varnoke::sql {

namespace {

// "inf", "-inf", "NaN", or empty for a finite value.
const char* non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return nullptr;
}

std::string fixed_text(double value) {
  // Room for the longest fixed forms: 309 digits and a sign near 1.8e308, and somewhat over 320
  // characters for the tiniest fractions.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

// "1.5e-05" from to_chars becomes "1.5e-5"; "1e+16" becomes "1e16".
std::string exponent_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  auto e = s.find('e');
  std::string out(s.substr(0, e + 1));
  std::string_view exp = s.substr(e + 1);
  if (exp.front() == '-') out += '-';
  if (exp.front() == '-' || exp.front() == '+') exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

}  // namespace

std::string float_debug_text(double value) {
  if (const char* t = non_finite_text(value)) return t;
  double magnitude = std::fabs(value);
  // Zero is excluded first, since it is below 1e-4 and would otherwise get an exponent instead of
  // "0.0".
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) return exponent_text(value);
  std::string out = fixed_text(value);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string float_display_text(double value) {
  if (const char* t = non_finite_text(value)) return t;
  return fixed_text(value);
}

}  // namespace varnoke::sql
