// The JSON reader. Its messages and error positions reach callers verbatim, so both are fixed: the
// line counts from 1 and the column is the number of bytes since the last line feed, taken either
// just past the offending byte or at it, depending on the check.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "common/error.h"
#include "common/json_scan.h"
#include "common/json_value.h"
#include "common/utf8.h"

namespace varnoke::json {

namespace {

constexpr int kMaxDepth = 128;

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Elements and members of the open arrays and objects, moved into place when each one closes.
// Kept per thread so that their storage is reused from one parse to the next.
struct Stacks {
  std::vector<Value> elements;
  std::vector<Member> members;

  // Drops what an abandoned parse left and storage grown by an unusually large document.
  void reset() {
    constexpr std::size_t kKeep = 4096;
    elements.clear();
    members.clear();
    if (elements.capacity() > kKeep) elements.shrink_to_fit();
    if (members.capacity() > kKeep) members.shrink_to_fit();
  }
};

class Reader {
 public:
  Reader(std::string_view text, Stacks& stacks)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        elements_(stacks.elements), members_(stacks.members) {}

  Value parse_document() {
    Value value = parse_value();
    if (skip_whitespace() >= 0) peek_error(kTrailingCharacters);
    return value;
  }

 private:
  // Error just past the byte last consumed.
  [[noreturn]] void error(const char* message) const { fail(message, static_cast<std::size_t>(p_ - begin_)); }
  // Error at the byte about to be read (or at the end).
  [[noreturn]] void peek_error(const char* message) const {
    fail(message, std::min(static_cast<std::size_t>(p_ - begin_) + 1, static_cast<std::size_t>(end_ - begin_)));
  }

  [[noreturn, gnu::cold, gnu::noinline]] void fail(const char* message, std::size_t index) const {
    std::string_view before(begin_, index);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    throw JsonError(message, line, index - line_start);
  }

  // The next non-whitespace byte without consuming it, or -1 at the end.
  int skip_whitespace() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }

  int peek_or_null() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : 0; }

  Value parse_value() {
    int c = skip_whitespace();
    switch (c) {
      case -1:
        peek_error(kEofValue);
      case 'n':
        ++p_;
        parse_ident("ull");
        return Value();
      case 't':
        ++p_;
        parse_ident("rue");
        return Value(true);
      case 'f':
        ++p_;
        parse_ident("alse");
        return Value(false);
      case '-':
        ++p_;
        return parse_number(false);
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return parse_number(true);
      case '"':
        ++p_;
        return Value(parse_string());
      case '[': {
        enter();
        ++p_;
        Value v = parse_array();
        ++depth_left_;
        return v;
      }
      case '{': {
        enter();
        ++p_;
        Value v = parse_object();
        ++depth_left_;
        return v;
      }
      default:
        peek_error(kExpectedValue);
    }
  }

  void enter() {
    if (--depth_left_ == 0) peek_error(kRecursionLimit);
  }

  void parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == end_) error(kEofValue);
      if (*p_++ != *rest) error(kExpectedIdent);
    }
  }

  // Starts at the first element or the closing bracket; ends past the closing bracket.
  Value parse_array() {
    std::size_t base = elements_.size();
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++p_;
        c = skip_whitespace();
      } else if (c < 0) {
        peek_error(kEofList);
      } else if (first) {
        first = false;
      } else {
        peek_error(kExpectedListCommaOrEnd);
      }
      if (c == ']') peek_error(kTrailingComma);
      if (c < 0) peek_error(kEofValue);
      elements_.push_back(parse_value());
    }
    ++p_;
    Array array;
    array.reserve(elements_.size() - base);
    auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
    std::move(from, elements_.end(), std::back_inserter(array));
    elements_.erase(from, elements_.end());
    return Value(std::move(array));
  }

  Value parse_object() {
    std::size_t base = members_.size();
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++p_;
        c = skip_whitespace();
      } else if (c < 0) {
        peek_error(kEofObject);
      } else if (first) {
        first = false;
      } else {
        peek_error(kExpectedObjectCommaOrEnd);
      }
      if (c != '"') {
        if (c == '}') peek_error(kTrailingComma);
        if (c < 0) peek_error(kEofValue);
        peek_error(kKeyMustBeString);
      }
      ++p_;
      // The name is read in place; the value is moved in once it is complete, since reading it
      // may grow members_.
      std::size_t at = members_.size();
      parse_string_into(members_.emplace_back().name);
      c = skip_whitespace();
      if (c != ':') peek_error(c < 0 ? kEofObject : kExpectedColon);
      ++p_;
      Value value = parse_value();
      members_[at].value = std::move(value);
    }
    ++p_;
    Object object = Object::from_unsorted(members_.data() + base, members_.data() + members_.size());
    members_.resize(base);
    return Value(std::move(object));
  }

  // Starts past the opening quotation mark; ends past the closing one.
  std::string parse_string() {
    std::string s;
    parse_string_into(s);
    return s;
  }

  // As parse_string, into an empty string.
  void parse_string_into(std::string& out) {
    unsigned high = 0;
    const char* start = p_;
    p_ = detail::find_special(p_, end_, high);
    if (p_ < end_ && *p_ == '"') {
      out.assign(start, p_);
      ++p_;
      if (high) check_utf8(out);
      return;
    }
    parse_escaped_string(start, high, out);
  }

  void parse_escaped_string(const char* start, unsigned high, std::string& out) {
    for (;;) {
      if (p_ == end_) error(kEofString);
      char c = *p_;
      if (c == '"') {
        out.append(start, p_);
        ++p_;
        if (high) check_utf8(out);
        return;
      }
      if (c != '\\') {
        ++p_;
        error(kControlCharacter);
      }
      out.append(start, p_);
      ++p_;
      parse_escape(out);
      start = p_;
      p_ = detail::find_special(p_, end_, high);
    }
  }

  void check_utf8(std::string_view s) const {
    if (!is_valid_utf8(s)) error(kInvalidCodePoint);
  }

  // Starts past the backslash.
  void parse_escape(std::string& out) {
    if (p_ == end_) error(kEofString);
    switch (*p_++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': parse_unicode_escape(out); break;
      default: error(kInvalidEscape);
    }
  }

  // Starts past "\u". Surrogates must come as a leading one escaped right before a trailing one.
  void parse_unicode_escape(std::string& out) {
    std::uint32_t n = decode_hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return;
    }
    expect_escape_byte('\\');
    expect_escape_byte('u');
    std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error(kLoneSurrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  void expect_escape_byte(char want) {
    if (p_ == end_) error(kEofString);
    if (*p_++ != want) error(kEndOfHexEscape);
  }

  std::uint32_t decode_hex_escape() {
    if (end_ - p_ < 4) {
      p_ = end_;
      error(kEofString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(static_cast<unsigned char>(p_[i]));
      ok &= h >= 0;
      n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    p_ += 4;
    if (!ok) error(kInvalidEscape);
    return n;
  }

  // Numbers. Integers that fit stay integers (u64, or i64 when negative); -0, fractions,
  // exponents and integers too large for 64 bits become floats.

  // Starts at the first digit (past any minus sign).
  Value parse_number(bool positive) {
    const char* digits = p_;
    if (p_ == end_) error(kEofValue);
    int c = static_cast<unsigned char>(*p_++);
    std::uint64_t significand;
    if (c == '0') {
      if (is_digit(peek_or_null())) peek_error(kInvalidNumber);
      significand = 0;
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (is_digit(c = peek_or_null())) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (significand >= UINT64_MAX / 10 && (significand > UINT64_MAX / 10 || digit > UINT64_MAX % 10)) {
          return Value(parse_long_integer(positive, significand, digits));
        }
        ++p_;
        significand = significand * 10 + digit;
      }
    } else {
      error(kInvalidNumber);
    }
    c = peek_or_null();
    if (c == '.') return Value(parse_decimal(positive, significand, 0, digits));
    if (c == 'e' || c == 'E') return Value(parse_exponent(positive, significand, 0, false, digits));
    if (positive) return Value(significand);
    if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Value(-static_cast<double>(significand));
    }
    return Value(static_cast<std::int64_t>(0 - significand));
  }

  [[gnu::noinline]] double parse_long_integer(bool positive, std::uint64_t significand, const char* digits) {
    std::int32_t exponent = 0;
    for (;;) {
      int c = peek_or_null();
      if (is_digit(c)) {
        ++p_;
        ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent, digits);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent, true, digits);
      } else {
        return to_double(positive, significand, exponent, true, digits);
      }
    }
  }

  // Starts at the decimal point.
  double parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, const char* digits) {
    ++p_;
    bool truncated = exponent != 0;
    std::int32_t fraction_digits = 0;
    int c;
    while (is_digit(c = peek_or_null())) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (significand >= UINT64_MAX / 10 && (significand > UINT64_MAX / 10 || digit > UINT64_MAX % 10)) {
        // Later digits no longer change the significand.
        truncated = true;
        while (is_digit(peek_or_null())) ++p_;
        if (fraction_digits == 0) fraction_digits = -1;
        break;
      }
      ++p_;
      significand = significand * 10 + digit;
      ++fraction_digits;
    }
    if (fraction_digits == 0) {
      if (p_ < end_) peek_error(kInvalidNumber);
      peek_error(kEofValue);
    }
    exponent -= std::max(fraction_digits, 0);
    c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, truncated, digits);
    return to_double(positive, significand, exponent, truncated, digits);
  }

  // Starts at the "e".
  double parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting, bool truncated,
                        const char* digits) {
    ++p_;
    bool positive_exp = true;
    int c = peek_or_null();
    if (c == '+' || c == '-') {
      positive_exp = c == '+';
      ++p_;
    }
    if (p_ == end_) error(kEofValue);
    c = static_cast<unsigned char>(*p_++);
    if (!is_digit(c)) error(kInvalidNumber);
    std::int32_t exp = c - '0';
    while (is_digit(c = peek_or_null())) {
      ++p_;
      std::int32_t digit = c - '0';
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
        // Error rather than infinity; anything else is a zero.
        if (significand != 0 && positive_exp) error(kNumberOutOfRange);
        while (is_digit(peek_or_null())) ++p_;
        return positive ? 0.0 : -0.0;
      }
      exp = exp * 10 + digit;
    }
    std::int64_t total = positive_exp ? std::int64_t{starting} + exp : std::int64_t{starting} - exp;
    total = std::clamp<std::int64_t>(total, INT32_MIN, INT32_MAX);
    return to_double(positive, significand, static_cast<std::int32_t>(total), truncated, digits);
  }

  // The value of the number text [digits, p_), which reads as about significand * 10^exponent.
  double to_double(bool positive, std::uint64_t significand, std::int32_t exponent, bool truncated,
                   const char* digits) const {
    double value;
    if (significand == 0) {
      value = 0.0;
    } else if (!truncated && significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      // Both operands are exact, so one rounding gives the correctly rounded result.
      value = static_cast<double>(significand);
      value = exponent >= 0 ? value * kPow10[exponent] : value / kPow10[-exponent];
    } else {
      value = slow_to_double(significand, exponent, digits);
    }
    return positive ? value : -value;
  }

  [[gnu::noinline]] double slow_to_double(std::uint64_t significand, std::int32_t exponent,
                                          const char* digits) const {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(digits, p_, value);
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: too large is an error, too small is zero.
      int magnitude = 0;
      for (std::uint64_t s = significand; s >= 10; s /= 10) ++magnitude;
      if (std::int64_t{magnitude} + exponent > 0) error(kNumberOutOfRange);
      return 0.0;
    }
    if (ec != std::errc() || ptr != p_) error(kInvalidNumber);
    if (value > 1.7976931348623157e308) error(kNumberOutOfRange);
    return value;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kMaxDepth;
  std::vector<Value>& elements_;
  std::vector<Member>& members_;
};

}  // namespace

Value parse(std::string_view text) {
  thread_local Stacks stacks;
  stacks.reset();
  Value value = Reader(text, stacks).parse_document();
  stacks.reset();
  return value;
}

}  // namespace varnoke::json
