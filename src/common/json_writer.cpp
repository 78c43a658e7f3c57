// The JSON writer: compact text, members in their stored (sorted) order, floats in the engine's
// float format.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json_scan.h"
#include "common/json_text_buffer.h"
#include "common/json_value.h"

namespace varnoke::json {

namespace {

// Longest float text: sign, "0.", five zeros and 17 digits.
constexpr std::size_t kMaxFloatText = 32;

// Does no bounds check: the caller's buffer must have room for all `n` bytes. The returned end
// pointer is where the next piece goes.
char* put(char* out, const char* text, std::size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

// Lays out the shortest round-trip digits of a finite, non-zero, positive value. `min_exp` and
// `max_exp` bound the first-digit exponents written positionally.
template <typename F>
char* format_positive(F value, int min_exp, int max_exp, char* out) {
  char sci[kMaxFloatText];
  // Scientific form always has an 'e', a sign and at least two exponent digits, and the parsing
  // below relies on all three. At 17 digits a double takes at most 23 bytes, so `sci` is large
  // enough.
  char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // sci is "d[.ddd]e±XX".
  char digits[kMaxFloatText];
  int n = 0;
  const char* p = sci;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  bool negative_exp = p[1] == '-';
  int exp = 0;
  for (p += 2; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  // Outside the positional range the exponent is rewritten without to_chars' zero padding: with a
  // `min_exp` of -5, 1e-6 arrives as "1e-06" and leaves as "1e-6". A lone digit gets no point, so
  // 1e20 gives "1e+20" and 1.5e20 gives "1.5e+20".
  if (exp < min_exp || exp > max_exp) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = put(out, digits + 1, static_cast<std::size_t>(n - 1));
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    return std::to_chars(out, out + 8, exp < 0 ? -exp : exp).ptr;
  }
  // 0.00123 has digits "123" and exp -3, so "0." is followed by -exp - 1 = 2 zeros and then the
  // digits.
  if (exp < 0) {
    out = put(out, "0.", 2);
    std::memset(out, '0', static_cast<std::size_t>(-exp - 1));
    out += -exp - 1;
    return put(out, digits, static_cast<std::size_t>(n));
  }
  int int_digits = exp + 1;
  // The digits end at or before the units place, so zeros fill the gap: 1500 has digits "15" and
  // exp 3, giving "15", two zeros and ".0". The ".0" keeps a whole number recognisable as a float.
  if (n <= int_digits) {
    out = put(out, digits, static_cast<std::size_t>(n));
    std::memset(out, '0', static_cast<std::size_t>(int_digits - n));
    out += int_digits - n;
    return put(out, ".0", 2);
  }
  // The point falls among the digits: 12.5 has digits "125" and exp 1, so two go before it and one
  // after.
  out = put(out, digits, static_cast<std::size_t>(int_digits));
  *out++ = '.';
  return put(out, digits + int_digits, static_cast<std::size_t>(n - int_digits));
}

// Writes at most kMaxFloatText bytes.
template <typename F>
char* format_float(F value, int min_exp, int max_exp, char* out) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) return put(out, "null", 4);
  // signbit also catches negative zero, which `value < 0` would miss, so -0.0 is written as
  // "-0.0".
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) return put(out, "0.0", 3);
  return format_positive(value, min_exp, max_exp, out);
}

// Writes the escape of a byte that needs one into `out` (at most 6 bytes).
char* format_escape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char simple = lex::short_escape(c);
  *out++ = '\\';
  if (simple) {
    *out++ = simple;
    return out;
  }
  // Not null-terminated; `sizeof u` is exactly the five bytes after the backslash. Byte 0x1f ends
  // in "001f".
  const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return put(out, u, sizeof u);
}

template <typename Sink>
void write_string_to(std::string_view text, Sink& out) {
  out.put('"');
  const char* p = text.data();
  const char* end = p + text.size();
  unsigned high = 0;
  for (;;) {
    const char* special = lex::find_special(p, end, high);
    // Bytes between escapes are copied as one run. This comes before the end check so that the
    // tail after the last escape is written too; empty text yields just the two quotes.
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    char escape[8];
    out.append(escape, static_cast<std::size_t>(format_escape(static_cast<unsigned char>(*special), escape) - escape));
    p = special + 1;
  }
  out.put('"');
}

// std::string with the TextBuffer interface, for the single-value entry points.
struct StringSink {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void append(const char* p, std::size_t n) { s.append(p, n); }
};

// Recurses once per nesting level, so stack use grows with the depth of the value.
void write_value(const Value& value, TextBuffer& out) {
  switch (value.kind()) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Bool:
      if (value.as_bool()) out.append("true", 4);
      else out.append("false", 5);
      return;
    case Kind::UInt: append_integer(value.as_u64(), out); return;
    case Kind::Int: append_integer(value.as_i64(), out); return;
    case Kind::Double: write_f64(value.as_f64(), out); return;
    case Kind::String: write_string_to(value.as_string(), out); return;
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
        // The comma goes before every element but the first, so an empty array is "[]" with no
        // trailing comma.
        if (!first) out.put(',');
        first = false;
        write_value(element, out);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& member : value.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_string_to(member.name, out);
        out.put(':');
        write_value(member.value, out);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  StringSink sink{out};
  write_string_to(text, sink);
}

void write_f64(double value, std::string& out) {
  char buf[kMaxFloatText];
  out.append(buf, format_float(value, -5, 15, buf));
}

// The value stays a float down to to_chars, which picks the shortest digits that round-trip as a
// float: 0.1f gives "0.1", where widening to double first would give "0.10000000149011612".
void write_f32(float value, std::string& out) {
  char buf[kMaxFloatText];
  out.append(buf, format_float(value, -6, 12, buf));
}

void write(const Value& value, std::string& out) {
  TextBuffer buffer(out);
  write_value(value, buffer);
}

void write(const Value& value, TextBuffer& out) { write_value(value, out); }

void write_string(std::string_view text, TextBuffer& out) { write_string_to(text, out); }

// Must keep the same exponent bounds as the std::string overload, or a double would be spelled
// differently inside a document than on its own.
void write_f64(double value, TextBuffer& out) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<std::size_t>(format_float(value, -5, 15, buf) - buf));
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace varnoke::json
