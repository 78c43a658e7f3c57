/*
 * Walks one JSON text from front to back with a single offset, pos_, which the scalar, string and
 * container readers advance. A typed reader skips whitespace, picks a route from the next byte and
 * passes the token on to the literal, number or string reader. Arrays and objects are driven by
 * the caller: begin, a loop of next_element() or of next_key() and read_colon(), end, then
 * leave(). Plain digit runs take a word-at-a-time route that leaves pos_ alone when it gives up,
 * so the general reader can start again at the same byte. Errors are placed from pos_, so where it
 * stands when a check fails decides the reported column.
 */
#include "common/json_cursor.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/error.h"
#include "common/json_scan.h"
#include "common/json_string.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoke {

namespace {

using json::lex::is_digit;

// Shortest round-trip digits in the style of found-value messages: positional up to 21 integer
// digits ("123.0"), "0.00ddd" down to 1e-6, otherwise "1e21", "2.5e-7".
std::string float_found_text(double value) {
  // NaN and the infinities print without an exponent, so they are answered before the text is
  // split at its 'e'.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Gives one digit, an optional point and a signed exponent, such as "1.2345e+03" for 1234.5. The
  // shortest form of a double is far below 64 characters, so the buffer cannot run out.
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
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and exp10 is 3, so kk is 4 and the point falls after the
  // fourth digit.
  int kk = exp10 + 1;  // position of the decimal point
  // Whole numbers: 1200 has digits "12" and kk 4, so two zeros are added to give "1200.0". Zero
  // has the digit "0" and kk 1, and gives "0.0".
  if (length <= kk && kk <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    // 0.00012 has digits "12" and kk -3, so three zeros go between the point and the digits.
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

// Each kind converted once, straight to F (a u64 rounds to a float directly, not through a double).
template <class F>
F float_of(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::UInt: return static_cast<F>(n.u);
    case json::Number::Kind::Int: return static_cast<F>(n.i);
    case json::Number::Kind::Double: break;
  }
  return static_cast<F>(n.f);
}

}  // namespace

std::optional<char> JsonCursor::peek() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Moves pos_ over the whitespace, so calling it again is harmless and an error raised next refers
// to the byte it returned.
std::optional<char> JsonCursor::peek_ws() {
  while (pos_ < text_.size() && json::lex::is_ws(text_[pos_])) ++pos_;
  return peek();
}

void JsonCursor::fail_here(std::string message) const { throw JsonError::at(text_, pos_, std::move(message)); }

// Counts the byte about to be read as reached, capped at the end: offset 4 of a 10-byte text gives
// index 5, offset 10 stays 10.
void JsonCursor::fail_peek(std::string message) const {
  throw JsonError::at(text_, std::min(text_.size(), pos_ + 1), std::move(message));
}

void JsonCursor::fail_invalid_length(std::size_t found, std::string_view expected) const {
  fail_here("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

// Expects whitespace to be skipped already, since it uses peek(). A scalar is read in full first,
// so a malformed one is reported with its own error instead of a type mismatch, and the mismatch
// is placed just past a well-formed one.
void JsonCursor::fail_invalid_type(std::string_view expected) {
  auto c = peek();
  std::string found;
  if (!c) fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      read_literal("null");
      found = "null";
      break;
    case 't':
      read_literal("true");
      found = "boolean `true`";
      break;
    case 'f':
      read_literal("false");
      found = "boolean `false`";
      break;
    case '"':
      eat();
      found = string_found_text(read_string_body());
      break;
    // Containers are named without being consumed, so the error is placed before the bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*c == '-' || is_digit(*c)) {
        found = describe(read_number());
      } else {
        fail_peek("expected value");
      }
  }
  fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

std::string JsonCursor::describe(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case json::Number::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case json::Number::Kind::Double: break;
  }
  return "floating point `" + float_found_text(n.f) + "`";
}

void JsonCursor::enter() {
  // The budget is lowered before the test: from 128, the 127th nested container leaves 1 and the
  // 128th reaches 0 and is refused. The bracket is not yet consumed, so the error points at it.
  if (--depth_budget_ == 0) fail_peek("recursion limit exceeded");
  eat();
}

void JsonCursor::read_literal(std::string_view word) {
  const char* const begin = text_.data();
  const json::lex::LiteralRead read = json::lex::read_literal(begin + pos_, begin + text_.size(), word);
  pos_ = static_cast<std::size_t>(read.at - begin);
  if (read.whole) return;
  // A text that ends inside the word is told apart from a wrong byte. The wrong byte is stepped
  // over first, so that fail_here() counts it in the column.
  if (pos_ == text_.size()) fail_here("EOF while parsing a value");
  ++pos_;
  fail_here("expected ident");
}

// ---- numbers ----

json::Number JsonCursor::read_number() {
  // There is no bounds check: the callers have already seen '-' or a digit at pos_.
  const bool positive = text_[pos_] != '-';
  if (!positive) eat();
  const char* p = text_.data() + pos_;
  // The reader holds p by reference and moves it past the number; pos_ is brought level
  // afterwards. If it throws, pos_ keeps its old value and the error is placed by the reader's own
  // pointer.
  const json::Number n = json::NumberReader(text_.data(), p, text_.data() + text_.size()).read(positive);
  pos_ = static_cast<std::size_t>(p - text_.data());
  return n;
}

// ---- strings ----

std::string JsonCursor::read_string_body() {
  std::string out;
  append_string_body(out);
  return out;
}

void JsonCursor::append_string_body(std::string& out) {
  const char* p = text_.data() + pos_;
  json::StringReader(text_.data(), p, text_.data() + text_.size(), json::StringFaults::AtFault).read(out);
  pos_ = static_cast<std::size_t>(p - text_.data());
}

// ---- typed scalars ----

json::Number JsonCursor::read_number_as(std::string_view expected) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  // Runs straight after peek_ws(), as fail_invalid_type() needs.
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  return read_number();
}

namespace {

// Per byte of a little-endian word, the high bit set where the byte is no ASCII digit.
std::uint64_t non_digits(std::uint64_t w) {
  // The xor turns '0' to '9' into 0 to 9. Adding 0x76 to the low seven bits sets the high bit from
  // 10 upwards: '9' gives 0x7F, ':' gives 0x80. The sum is at most 0xF5, so nothing carries into
  // the next byte, and or-ing x back in catches bytes of 0x80 and above.
  const std::uint64_t x = w ^ 0x3030303030303030ULL;
  return (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
}

// The value of eight digits in a word (first digit in the low byte); zero bytes count as zeros.
std::uint64_t eight_digits_value(std::uint64_t v) {
  // Each multiplier is a power of ten shifted up by one lane, plus one, so it adds the weighted
  // earlier lane to the later one: 2561 is 10 * 256 + 1. "12345678" becomes 12, 34, 56, 78, then
  // 1234 and 5678, then 12345678.
  v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561U) >> 8U;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601U) >> 16U;
  return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32U;
}

// Entry n makes room for n more digits, with n from 0 to 8, the most one word holds.
constexpr std::uint64_t kPowersOf10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

#if defined(__SSE2__)
// Sixteen ASCII digits at `p`: their value into `v`; false when any byte is no digit.
[[gnu::always_inline]] inline bool sixteen_digits(const char* p, std::uint64_t& v) {
  // Bytes below '0' wrap to large unsigned values, so one comparison with nine rejects both sides:
  // '/' becomes 255 and ':' becomes 10.
  const __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  const __m128i nine = _mm_set1_epi8(9);
  // v is still untouched here, and plain_digits() relies on that: it then starts its word loop
  // from zero.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, nine), digits)) != 0xFFFF) return false;
  // Pairs, then fours, then eights of digits, the earlier digits weighed up at each step.
  const __m128i low = _mm_set1_epi16(0xFF);
  // The earlier digit is the low byte of each 16-bit lane, so that byte is the one multiplied by
  // ten.
  const __m128i pairs =
      _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(digits, low), _mm_set1_epi16(10)), _mm_srli_epi16(digits, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  // A group of four is at most 9999 and fits a signed 16-bit lane, so the saturating pack loses
  // nothing.
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  // The low half holds the earlier eight digits: 1234567890123456 arrives as 12345678 and
  // 90123456.
  v = (both & 0xFFFFFFFFU) * 100000000U + (both >> 32U);
  return true;
}
#endif

// A run of up to 20 digits within u64 with no leading zero: its value into `v` and the byte after it
// (which may still be a digit), or null. With three words left to read the digits are taken a word
// at a time (16 digits never overflow; a 20-digit run may).
[[gnu::always_inline]] inline const char* plain_digits(const char* const begin, const char* const end,
                                                       std::uint64_t& v) {
  constexpr std::ptrdiff_t kMaxDigits = 20;
  constexpr int kWord = 8;
  const char* p = begin;
  v = 0;
  // Requires 24 readable bytes, so none of the three 8-byte loads can pass the end.
  if (end - begin >= 3 * kWord) {
    int word = 0;
#if defined(__SSE2__)
    if (sixteen_digits(p, v)) {
      // Both leading words are done, so the loop goes on with the third.
      word = 2;
      p += 2 * kWord;
    }
#endif
    for (; word < 3; ++word) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, sizeof w);
      // The lowest flag marks the first byte that is no digit. With no flag set the count is 64,
      // giving n = 8.
      const int n = std::countr_zero(non_digits(w)) / kWord;
      // Must come before the shift below, which would otherwise be by 64 bits and undefined.
      if (n == 0) break;
      // Moves the n digits to the last places of the word and fills the front with zero bytes. For
      // "123," n is 3 and the shift 40, so the word reads as 00000123.
      const std::uint64_t part = eight_digits_value(w << (64 - kWord * n));
      if (word < 2) {
        v = v * kPowersOf10[n] + part;
      } else if (n > kMaxDigits - 2 * kWord || __builtin_mul_overflow(v, kPowersOf10[n], &v) ||
                 __builtin_add_overflow(v, part, &v)) {
        // After 16 digits at most four more are taken, and those with overflow checks:
        // 18446744073709551615 still fits, while the same run ending in 6 gives null.
        return nullptr;
      }
      p += n;
      if (n < kWord) break;
    }
  } else {
    // Too close to the end for word loads. After 20 digits the loop stops even if another digit
    // follows, and the caller sees that digit at the returned pointer.
    const char* const stop = end - begin > kMaxDigits ? begin + kMaxDigits : end;
    for (; p < stop; ++p) {
      const auto d = static_cast<unsigned>(*p - '0');
      if (d > 9) break;
      if (__builtin_mul_overflow(v, 10U, &v) || __builtin_add_overflow(v, d, &v)) return nullptr;
    }
  }
  // "0" passes but "07" does not, nor does an empty run; the general reader then words the error.
  if (p == begin || (*begin == '0' && p - begin > 1)) return nullptr;
  return p;
}

// A plain digit run that no '.', 'e', 'E' or further digit follows, or null.
[[gnu::always_inline]] inline const char* plain_u64(const char* const begin, const char* const end, std::uint64_t& v) {
  const char* const p = plain_digits(begin, end, v);
  if (p == nullptr || !json::lex::integer_ends_number(p, end)) return nullptr;
  return p;
}

}  // namespace

// The ids of large snapshot lists are such runs, read in place. Anything else goes to the full
// number reader, which gives the same value or the same error.
std::optional<std::uint64_t> JsonCursor::read_plain_u64() {
  std::uint64_t v = 0;
  const char* const end = plain_u64(text_.data() + pos_, text_.data() + text_.size(), v);
  // pos_ has not moved, so the caller can read the same bytes again by the general route.
  if (end == nullptr) return std::nullopt;
  pos_ = static_cast<std::size_t>(end - text_.data());
  return v;
}

std::uint64_t JsonCursor::read_u64(std::string_view expected) {
  const auto c = peek_ws();
  if (c && is_digit(*c)) {
    if (const std::optional<std::uint64_t> v = read_plain_u64()) return *v;
  }
  // Reached for a sign, a fraction, an exponent, an oversized integer or a value that is no
  // number. A negative integer is then an invalid value, while 5.0 and 18446744073709551616, both
  // held as doubles, are an invalid type.
  const json::Number n = read_number_as(expected);
  switch (n.kind) {
    case json::Number::Kind::UInt: return n.u;
    case json::Number::Kind::Int:
      fail_here("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(expected));
    case json::Number::Kind::Double: break;
  }
  fail_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
}

std::uint32_t JsonCursor::read_u32() {
  std::uint64_t v = read_u64("u32");
  // Checked after the whole number was read, so 4294967296 is shown in full and the error falls
  // just past it.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    fail_here("invalid value: integer `" + std::to_string(v) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(v);
}

double JsonCursor::read_f64() { return float_of<double>(read_number_as("f64")); }

float JsonCursor::read_f32() { return float_of<float>(read_number_as("f32")); }

bool JsonCursor::read_bool() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == 't') {
    read_literal("true");
    return true;
  }
  if (*c == 'f') {
    read_literal("false");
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
  read_literal("null");
}

// ---- any value ----

json::Value JsonCursor::read_value() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  return read_value_at(*c);
}

// c must be the byte at pos_, with whitespace already skipped. Recursion through read_value() is
// bounded, as enter() throws once the budget runs out.
json::Value JsonCursor::read_value_at(char c) {
  switch (c) {
    case 'n': read_literal("null"); return json::Value();
    case 't': read_literal("true"); return json::Value(true);
    case 'f': read_literal("false"); return json::Value(false);
    case '"': eat(); return json::Value(read_string_body());
    case '[': {
      enter();
      json::Array items;
      bool first = true;
      while (next_element(first)) items.push_back(read_value());
      // next_element() stops in front of the ']' without taking it, so end_seq() has to consume it
      // before the level is given back.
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
      // Comes once, after the last push_unsorted(), and before the object is handed on.
      members.finish_unsorted();
      return json::Value(std::move(members));
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) return read_number().value();
  fail_peek("expected value");
}

// The two vectors act as the call stack: the bracket of each open container and whether its first
// entry is still to come. Every token is still read by its normal reader, so malformed content is
// refused. For [1,[]] the outer '[' is pushed, 1 is read, the inner '[' is pushed, and then both
// are closed in one run of the inner loop.
void JsonCursor::skip_value() {
  // Iterative: skipped members do not count against the nesting budget.
  std::vector<char> open;
  std::vector<bool> first;
  while (true) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
      case 'n': read_literal("null"); break;
      case 't': read_literal("true"); break;
      case 'f': read_literal("false"); break;
      case '"':
        eat();
        read_string_body();
        break;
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
      // An element of vector<bool> cannot bind to the bool& that next_element() and next_key()
      // take, so they get a copy. The stored flag is cleared at once, because a later look at this
      // container comes after its first entry.
      bool f = first.back();
      first.back() = false;
      if (open.back() == '[') {
        bool dummy = f;
        if (next_element(dummy)) break;
        end_seq();
      } else {
        bool dummy = f;
        if (auto key = next_key(dummy)) {
          read_colon();
          // Leaves the container open with the cursor before the member's value, which the outer
          // loop reads next.
          break;
        }
        end_map();
      }
      open.pop_back();
      first.pop_back();
    }
    // Empty once the outermost value has ended, or at once if it was a scalar.
    if (open.empty()) return;
  }
}

// The lists of a stored graph are such arrays: read here without a call per value or list.
bool JsonCursor::read_plain_u64_lists(std::vector<std::uint64_t>& values, std::vector<std::size_t>& ends) {
  // The general readers take a level of the nesting budget per array, and may run out.
  if (peek_ws() != '[' || depth_budget_ <= 2) return false;
  const char* const end = text_.data() + text_.size();
  // p runs ahead while pos_ stays on the opening '['. pos_ is set only when the whole array has
  // been accepted, so giving up consumes nothing beyond leading whitespace.
  const char* p = text_.data() + pos_ + 1;
  const std::size_t values_before = values.size();
  const std::size_t ends_before = ends.size();
  const auto give_up = [&] {
    values.resize(values_before);
    ends.resize(ends_before);
    return false;
  };
  // The end of the text reads as '\0', which matches no bracket or comma, so a cut-off array gives
  // up without a check of its own.
  const auto next = [&] { return p == end ? '\0' : *p++; };
  if (p != end && *p == ']') {
    pos_ = static_cast<std::size_t>(p + 1 - text_.data());
    return true;
  }
  while (true) {
    if (next() != '[') return give_up();
    // An empty inner list adds no value but still records its end below.
    if (p != end && *p == ']') {
      ++p;
    } else {
      while (true) {
        std::uint64_t v = 0;
        // What may follow is checked just below.
        p = plain_digits(p, end, v);
        if (p == nullptr) return give_up();
        values.push_back(v);
        const char separator = next();
        if (separator == ']') break;
        // Whitespace, '.', 'e' or a 21st digit shows up here as a wrong separator and sends the
        // text to the general readers.
        if (separator != ',') return give_up();
      }
    }
    // With both vectors empty at the start, [[1,2],[],[3]] gives values 1, 2, 3 and ends 2, 2, 3.
    // Ends count from the start of values, including what it held before the call.
    ends.push_back(values.size());
    const char separator = next();
    if (separator == ']') {
      pos_ = static_cast<std::size_t>(p - text_.data());
      return true;
    }
    if (separator != ',') return give_up();
  }
}

// ---- containers ----

void JsonCursor::begin_seq(std::string_view expected) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '[') fail_invalid_type(expected);
  // end_seq() does not give this level back; the caller follows it with leave(), as
  // read_value_at() does.
  enter();
}

bool JsonCursor::next_element(bool& first) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') return false;
  // No comma is due before the first element. For [,1] this returns true with the cursor on the
  // comma, and the value reader then refuses it.
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') fail_peek("expected `,` or `]`");
  eat();
  auto n = peek_ws();
  if (!n) fail_peek("EOF while parsing a value");
  // Tested after the comma is consumed, so the error points at the bracket.
  if (*n == ']') fail_peek("trailing comma");
  return true;
}

// Also serves callers that stop before next_element() has returned false. After one element of
// [1,2], the comma is consumed and "trailing characters" points at the 2.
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

std::optional<std::string> JsonCursor::next_key(bool& first) {
  std::string key;
  if (!next_key(first, key)) return std::nullopt;
  return key;
}

// Leaves the cursor just past the key's closing quote, or still in front of '}' when it returns
// false, for end_map() to consume.
bool JsonCursor::next_key(bool& first, std::string& key) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c == '}') return false;
  if (first) {
    first = false;
  } else {
    if (*c != ',') fail_peek("expected `,` or `}`");
    eat();
    // The comma is gone, so c is read afresh; the checks below then judge the first byte of the
    // key, and {"a":1,} ends as a trailing comma.
    c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
  }
  if (*c == '"') {
    eat();
    // The string reader appends, so the previous key has to be cleared first.
    key.clear();
    append_string_body(key);
    return true;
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
  // Unlike in end_seq(), the comma is not consumed, so the error points at the comma itself.
  if (*c == ',') fail_peek("trailing comma");
  fail_peek("trailing characters");
}

void JsonCursor::finish() {
  if (peek_ws()) fail_peek("trailing characters");
}

}  // namespace varnoke
