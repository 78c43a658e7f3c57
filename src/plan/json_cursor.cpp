/*
 * Parses JSON text strictly, moving one byte position forward and throwing JsonError at the first
 * fault. Typed readers skip whitespace, look at the next byte, and either hand over to the number,
 * string or literal parser or refuse the value by naming what was found. Numbers pass through a
 * chain of helpers that carry a growing significand and a decimal exponent, and end as an integer
 * or a double. Callers walk containers themselves: begin, then next until it reports the end, then
 * end, then leave() to return the nesting level that begin took.
 */
#include "plan/json_cursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/error.h"

namespace varnoke {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct LineColumn {
  std::size_t line;
  std::size_t column;
};

LineColumn line_column(std::string_view text, std::size_t index) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return {line, index - start_of_line};
}

// Shortest round-trip digits in the style of found-value messages: positional up to 21 integer
// digits ("123.0"), "0.00ddd" down to 1e-6, otherwise "1e21", "2.5e-7".
std::string float_found_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // The shortest scientific form, such as "1.25e-03", is split into sign, digits "125" and
  // exponent -3, then laid out again below.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // stoi takes the sign and drops the zero padding, so "+03" becomes 3 and "-07" is later printed
  // as "e-7".
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point
  // Whole numbers: 1500 has digits "15" and kk 4, so two zeros are added to give "1500.0". The
  // ".0" tells it apart from an integer in the message.
  if (length <= kk && kk <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 21) {
    // 12.5 has digits "125" and kk 2, so the point goes after "12".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    // 0.00125 has kk -2, so two zeros go between the point and "125". 1e-6 has kk -5 and still
    // lands here; 1e-7 does not.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

// A found string in messages: quoted, with quote, backslash and control characters escaped.
std::string string_found_text(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative,
        // compare below 0x20 and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
  // For example 0x20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not
  // checked here; append_escape filters them out first.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n;
  std::uint32_t cp;
  // The lead ranges leave out 0xC0 and 0xC1, which could only start overlong forms, and 0xF5
  // upwards, which would pass 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Has to precede the loop, which reads n bytes. A sequence cut off by the end of the text counts
  // as invalid.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses what the lead byte alone lets through: overlong forms such as E0 80 80, surrogates
  // such as ED A0 80, and code points above 0x10FFFF.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

std::optional<char> JsonCursor::peek() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Leaves the position on the byte it returns, so the caller still has to eat() it.
std::optional<char> JsonCursor::peek_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return peek();
}

void JsonCursor::fail_here(std::string message) const {
  auto lc = line_column(text_, pos_);
  throw JsonError(std::move(message), lc.line, lc.column);
}

void JsonCursor::fail_peek(std::string message) const {
  // Counts the unread byte as consumed so that the column points at it. At the end of the text
  // there is no such byte, and min keeps the index in range.
  auto lc = line_column(text_, std::min(text_.size(), pos_ + 1));
  throw JsonError(std::move(message), lc.line, lc.column);
}

void JsonCursor::fail_invalid_length(std::size_t found, std::string_view expected) const {
  fail_here("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

// Uses peek(), so whitespace must already be skipped. A scalar is read to its end before the
// refusal, so a malformed one such as `nulx` is reported as a syntax error and not as a wrong
// type. Arrays and objects are named without being read.
void JsonCursor::fail_invalid_type(std::string_view expected) {
  auto c = peek();
  std::string found;
  if (!c) fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      eat();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      eat();
      found = string_found_text(read_string_body());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || is_digit(*c)) {
        found = describe(read_number());
      } else {
        fail_peek("expected value");
      }
  }
  fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

std::string JsonCursor::describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: break;
  }
  return "floating point `" + float_found_text(n.f) + "`";
}

void JsonCursor::enter() {
  // From 128, the 128th open container brings the budget to 0 and is refused before its bracket is
  // consumed. This also bounds the recursion of read_value.
  if (--depth_budget_ == 0) fail_peek("recursion limit exceeded");
  eat();
}

// Matches the rest of a literal whose first letter was eaten. The byte after the literal is not
// looked at: `truex` passes, and the x is left for the next call to judge.
void JsonCursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
    char got = text_[pos_++];
    if (got != expected) fail_here("expected ident");
  }
}

// ---- numbers ----

JsonCursor::Number JsonCursor::read_number() {
  // Indexes the text directly, so the caller must have seen a byte here. number_start_ is set
  // after the minus sign because nearest_f64 parses the digits unsigned; f64_from_parts puts the
  // sign back.
  const bool positive = text_[pos_] != '-';
  if (!positive) eat();
  number_start_ = pos_;
  return parse_integer(positive);
}

JsonCursor::Number JsonCursor::parse_integer(bool positive) {
  if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
  char next = text_[pos_++];
  if (next == '0') {
    auto p = peek();
    // JSON allows no leading zeros: `0` and `0.5` pass, `01` does not.
    if (p && is_digit(*p)) fail_peek("invalid number");
    return parse_after_integer(positive, 0);
  }
  if (next < '1' || next > '9') fail_here("invalid number");
  std::uint64_t significand = static_cast<std::uint64_t>(next - '0');
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Tests for overflow before multiplying. 18446744073709551615 still fits; with 6 as the last
    // digit the limit falls just below the significand and the number goes on as a double. That
    // digit is not eaten yet, so parse_long_integer gets to count it.
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      Number n{Number::F64};
      n.f = parse_long_integer(positive, significand);
      return n;
    }
    eat();
    significand = significand * 10 + digit;
  }
  return parse_after_integer(positive, significand);
}

JsonCursor::Number JsonCursor::parse_after_integer(bool positive, std::uint64_t significand) {
  auto p = peek();
  if (p && *p == '.') return Number{Number::F64, 0, 0, parse_decimal(positive, significand, 0)};
  if (p && (*p == 'e' || *p == 'E')) return Number{Number::F64, 0, 0, parse_exponent(positive, significand, 0)};
  if (positive) return Number{Number::U64, significand};
  // Negates in unsigned arithmetic, where wrapping is defined. 2^63 gives the smallest int64, but
  // 2^63 + 1 wraps to the positive 2^63 - 1, which is how the next test spots a value below the
  // signed range.
  std::int64_t neg = static_cast<std::int64_t>(0 - significand);
  // -0 and integers below the signed range become floats.
  if (neg >= 0) return Number{Number::F64, 0, 0, -static_cast<double>(significand)};
  return Number{Number::I64, 0, neg};
}

// A fraction digit added to the significand lowers the exponent by one: 12.34 arrives with 12 and
// leaves with 1234 and -2. exponent_before is the number of integer digits that parse_long_integer
// dropped.
double JsonCursor::parse_decimal(bool positive, std::uint64_t significand, int exponent_before) {
  eat();  // '.'
  int exponent_after = 0;
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Further digits reach the value only through the number text (nearest_f64).
      while (auto q = peek()) {
        if (!is_digit(*q)) break;
        eat();
      }
      break;
    }
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // At least one digit must follow the point. exponent_after alone cannot tell, as it also stays 0
  // when the significand was already full and the digits were skipped, so the previous byte is
  // checked too.
  if (exponent_after == 0 && !(pos_ > 0 && is_digit(text_[pos_ - 1]))) {
    if (peek()) fail_peek("invalid number");
    fail_peek("EOF while parsing a value");
  }
  int exponent = exponent_before + exponent_after;
  auto p = peek();
  if (p && (*p == 'e' || *p == 'E')) return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

double JsonCursor::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent) {
  eat();  // 'e'
  bool positive_exp = true;
  if (auto p = peek(); p && (*p == '+' || *p == '-')) {
    positive_exp = *p == '+';
    eat();
  }
  if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
  char next = text_[pos_++];
  if (!is_digit(next)) fail_here("invalid number");
  int exp = next - '0';
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    eat();
    int digit = *p - '0';
    if (exp > (std::numeric_limits<int>::max() - digit) / 10) {
      // Zero stays zero under any exponent, and a huge negative exponent underflows to zero, so
      // `0e99999999999` reads as 0 while `1e99999999999` is refused. The remaining digits are
      // skipped so that the cursor ends behind the number.
      if (significand != 0 && positive_exp) fail_here("number out of range");
      while (auto q = peek()) {
        if (!is_digit(*q)) break;
        eat();
      }
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  long long final_exp = positive_exp ? static_cast<long long>(starting_exponent) + exp
                                     : static_cast<long long>(starting_exponent) - exp;
  // The sum is made in long long because two int-sized exponents together can leave the int range;
  // clamping makes the cast below well defined.
  final_exp = std::clamp<long long>(final_exp, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return f64_from_parts(positive, significand, static_cast<int>(final_exp));
}

// Takes over when the significand is full. Further integer digits are dropped and counted as
// powers of ten: 18446744073709551616 arrives as 1844674407370955161 and leaves with exponent 1.
double JsonCursor::parse_long_integer(bool positive, std::uint64_t significand) {
  int exponent = 0;
  while (auto p = peek()) {
    if (is_digit(*p)) {
      eat();
      ++exponent;
    } else if (*p == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (*p == 'e' || *p == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      break;
    }
  }
  return f64_from_parts(positive, significand, exponent);
}

double JsonCursor::f64_from_parts(bool positive, std::uint64_t significand, int exponent) const {
  double f;
  if (significand == 0) {
    f = 0.0;
  } else if (significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // Both operands are exact, so the one rounding gives the nearest float.
    f = static_cast<double>(significand);
    // 1.25 arrives as 125 and -2 and becomes 125 / 100. A number with dropped digits cannot get
    // here, since its significand is above 10^18 and so well past 2^53.
    f = exponent >= 0 ? f * kPow10[exponent] : f / kPow10[-exponent];
  } else {
    f = nearest_f64(significand, exponent);
  }
  return positive ? f : -f;
}

// Parses the number's own text again, so digits that did not fit the significand still count in
// the rounding. pos_ must stand right behind the number.
double JsonCursor::nearest_f64(std::uint64_t significand, int exponent) const {
  const char* first = text_.data() + number_start_;
  const char* last = text_.data() + pos_;
  double f = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, f);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error, too small a zero.
    long long magnitude = 0;
    // Counts the significand's digits less one, so magnitude + exponent is the decimal exponent of
    // the value: 1e400 gives 400 and is refused, 1e-400 gives -400 and reads as zero.
    for (std::uint64_t s = significand; s >= 10; s /= 10) ++magnitude;
    if (magnitude + exponent > 0) fail_here("number out of range");
    return 0.0;
  }
  if (ec != std::errc() || ptr != last) fail_here("invalid number");
  if (std::isinf(f)) fail_here("number out of range");
  return f;
}

// ---- strings ----

std::uint32_t JsonCursor::read_hex4() {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    char c = text_[pos_++];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

void JsonCursor::append_escape(std::string& out) {
  if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail_here("invalid escape");
  }
  std::uint32_t n1 = read_hex4();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return;
  }
  if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
  if (text_[pos_] != '\\') fail_here("unexpected end of hex escape");
  eat();
  if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
  if (text_[pos_] != 'u') fail_here("unexpected end of hex escape");
  eat();
  std::uint32_t n2 = read_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
  // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
  append_utf8(out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
}

// Copies runs of plain bytes in one append, stopping at a quote, a backslash or a control byte.
// Multi-byte sequences are checked and stepped over whole, so the result is valid UTF-8.
std::string JsonCursor::read_string_body() {
  std::string out;
  while (true) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(text_.substr(pos_));
        if (n == 0) {
          // Counts the bad byte as consumed so that fail_here points at it.
          pos_ += 1;
          fail_here("invalid unicode code point");
        }
        pos_ += n;
      } else {
        ++pos_;
      }
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c == '\\') {
      append_escape(out);
    } else {
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// ---- typed scalars ----

std::uint64_t JsonCursor::read_u64(std::string_view expected) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  Number n = read_number();
  switch (n.kind) {
    case Number::U64: return n.u;
    // A negative integer is a wrong value of the right type. `1.0`, `-0` and integers too large
    // for 64 bits were read as doubles, so they are refused below as a wrong type.
    case Number::I64: fail_here("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(expected));
    case Number::F64: break;
  }
  fail_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
}

std::uint32_t JsonCursor::read_u32() {
  // Passing "u32" down makes refusals of strings, floats and negatives name the type asked for.
  std::uint64_t v = read_u64("u32");
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    fail_here("invalid value: integer `" + std::to_string(v) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(v);
}

// Takes integers too, so `3` reads as 3.0. Null is refused, so a field that may hold it needs an
// optional reader.
double JsonCursor::read_f64() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type("f64");
  Number n = read_number();
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: break;
  }
  return n.f;
}

float JsonCursor::read_f32() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type("f32");
  Number n = read_number();
  switch (n.kind) {
    case Number::U64: return static_cast<float>(n.u);
    case Number::I64: return static_cast<float>(n.i);
    case Number::F64: break;
  }
  return static_cast<float>(n.f);
}

bool JsonCursor::read_bool() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (*c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

std::string JsonCursor::read_text() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '"') fail_invalid_type("a string");
  eat();
  return read_string_body();
}

void JsonCursor::read_unit() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != 'n') fail_invalid_type("unit");
  eat();
  parse_ident("ull");
}

// ---- any value ----

json::Value JsonCursor::read_value() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  return read_value_at(*c);
}

// `c` is the byte at the cursor, not yet consumed. Brackets go through enter() and leave() here
// because end_seq and end_map do not return the nesting level.
json::Value JsonCursor::read_value_at(char c) {
  switch (c) {
    case 'n': eat(); parse_ident("ull"); return json::Value();
    case 't': eat(); parse_ident("rue"); return json::Value(true);
    case 'f': eat(); parse_ident("alse"); return json::Value(false);
    case '"': eat(); return json::Value(read_string_body());
    case '[': {
      enter();
      json::Array items;
      bool first = true;
      while (next_element(first)) items.push_back(read_value());
      end_seq();
      leave();
      return json::Value(std::move(items));
    }
    case '{': {
      enter();
      json::Object members;
      bool first = true;
      while (auto key = next_key(first)) {
        read_colon();
        json::Value v = read_value();
        members.push_unsorted(std::move(*key), std::move(v));
      }
      end_map();
      leave();
      // Members were pushed in text order, so this has to run once after the last of them and
      // before the object is moved into the value.
      members.finish_unsorted();
      return json::Value(std::move(members));
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    Number n = read_number();
    switch (n.kind) {
      case Number::U64: return json::Value(n.u);
      case Number::I64: return json::Value(n.i);
      case Number::F64: return json::Value(n.f);
    }
  }
  fail_peek("expected value");
}

// Steps over one whole value with two parallel stacks: the kind of each open container and whether
// its next item is the first. The contents are still parsed, so a bad escape or an out-of-range
// number fails here too.
void JsonCursor::skip_value() {
  // Iterative: skipped members do not count against the nesting budget.
  std::vector<char> open;
  std::vector<bool> first;
  while (true) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '"': eat(); read_string_body(); break;
      case '[':
      case '{':
        eat();
        open.push_back(*c);
        first.push_back(true);
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          read_number();
        } else {
          fail_peek("expected value");
        }
    }
    // Close finished containers, then position at the next value to skip.
    while (!open.empty()) {
      // The next functions take a bool&, which an element of vector<bool> cannot bind to, so the
      // flag is copied to a local and cleared by hand.
      bool f = first.back();
      first.back() = false;
      if (open.back() == '[') {
        bool dummy = f;
        // In `[1,[]]`, after the 1 this eats the comma and breaks out to read the inner array.
        // That one ends at once and is popped, and the loop goes on to close the outer one.
        if (next_element(dummy)) break;
        end_seq();
      } else {
        bool dummy = f;
        if (auto key = next_key(dummy)) {
          read_colon();
          break;
        }
        end_map();
      }
      open.pop_back();
      first.pop_back();
    }
    if (open.empty()) return;
  }
}

// ---- containers ----

void JsonCursor::begin_seq(std::string_view expected) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '[') fail_invalid_type(expected);
  enter();
}

// Leaves `]` unread for end_seq, and otherwise stops on the element itself. The byte after a comma
// is checked here, so `[1,]` is refused before the caller tries to read an element.
bool JsonCursor::next_element(bool& first) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') fail_peek("expected `,` or `]`");
  eat();
  auto n = peek_ws();
  if (!n) fail_peek("EOF while parsing a value");
  if (*n == ']') fail_peek("trailing comma");
  return true;
}

// A caller may stop before next_element returned false, so a comma can still be waiting: taking
// one element of `[1,2]` ends in "trailing characters".
void JsonCursor::end_seq() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') {
    eat();
    return;
  }
  if (*c == ',') {
    eat();
    auto n = peek_ws();
    if (n && *n == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void JsonCursor::begin_map(std::string_view expected) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '{') fail_invalid_type(expected);
  enter();
}

// Leaves `}` unread for end_map. Names are returned as they come, repeated ones included, so
// handling duplicates is up to the caller.
std::optional<std::string> JsonCursor::next_key(bool& first) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c == '}') return std::nullopt;
  if (first) {
    first = false;
  } else {
    if (*c != ',') fail_peek("expected `,` or `}`");
    eat();
    c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
  }
  if (*c == '"') {
    eat();
    return read_string_body();
  }
  if (*c == '}') fail_peek("trailing comma");
  fail_peek("key must be a string");
}

void JsonCursor::read_colon() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c != ':') fail_peek("expected `:`");
  eat();
}

void JsonCursor::end_map() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c == '}') {
    eat();
    return;
  }
  if (*c == ',') fail_peek("trailing comma");
  fail_peek("trailing characters");
}

// Belongs after the top-level value; without it a text such as `1 2` would be accepted after the
// 1.
void JsonCursor::finish() {
  if (peek_ws()) fail_peek("trailing characters");
}

}  // namespace varnoke
