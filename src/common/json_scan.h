// The lexical rules of JSON text, in one place for every reader of it: the JSON reader and the
// record cursor, the writer, and the readers that look at stored texts in place (member scans,
// the coded and packed forms, the put path). Each rule is a small inline function, so the hot
// loops that use them compile to what a hand-written copy would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoke::json::lex {

// JSON's whitespace: space, tab, line feed and carriage return; nothing else.
constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Past the whitespace that starts [p, end).
inline const char* skip_ws(const char* p, const char* end) {
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// The literal a value that starts with `first` is: true, false or null; empty for another byte.
constexpr std::string_view literal_word(char first) {
  switch (first) {
    case 't': return "true";
    case 'f': return "false";
    case 'n': return "null";
    default: return {};
  }
}

// How far [p, end) spells `word`: whole, with `at` past the word, when it does; else `at` is the
// first byte that differs, or `end` when the text stops first. The readers report the two faults
// as their own messages at `at`.
struct LiteralRead {
  const char* at;
  bool whole;
};
constexpr LiteralRead read_literal(const char* p, const char* end, std::string_view word) {
  for (const char expected : word) {
    if (p == end || *p != expected) return {p, false};
    ++p;
  }
  return {p, true};
}

// Moves `p` past the literal true, false or null that [p, end) starts with; false, with `p` kept,
// when it starts with none.
inline bool take_literal(const char*& p, const char* end) {
  if (p == end) return false;
  const std::string_view word = literal_word(*p);
  if (word.empty()) return false;
  const LiteralRead read = read_literal(p, end, word);
  if (!read.whole) return false;
  p = read.at;
  return true;
}

// The three literals, numbered as the coded form numbers them.
enum class Literal : unsigned char { False = 0, True = 1, Null = 2 };

// The literal `text` is exactly; none for any other text.
constexpr std::optional<Literal> literal_of(std::string_view text) {
  if (text == "false") return Literal::False;
  if (text == "true") return Literal::True;
  if (text == "null") return Literal::Null;
  return std::nullopt;
}

// Whether `text` is exactly true, false or null.
constexpr bool is_literal(std::string_view text) { return literal_of(text).has_value(); }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that the text of a number can hold: a digit, a sign, a point, e or E.
constexpr bool is_number_byte(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether an integer part that ends at `p` ends its number too: no point, exponent or further digit
// follows.
constexpr bool integer_ends_number(const char* p, const char* end) {
  return p == end || (*p != '.' && *p != 'e' && *p != 'E' && !is_digit(*p));
}

// What skip_number passed over besides the integer part.
struct NumberParts {
  bool fraction = false;  // a '.' and its digits
  bool exponent = false;  // an 'e' or 'E', its sign and digits
};

// Past the number that starts at `p`: an optional minus, an integer part that is 0 or does not
// start with 0, an optional fraction (a point and at least one digit), an optional exponent (e or
// E, an optional sign, at least one digit). nullptr when [p, end) does not start with one, and
// when a digit follows an integer part of 0 ("01.5" is no number). Where the number ends is the
// caller's to judge.
inline const char* skip_number(const char* p, const char* end, NumberParts& parts) {
  if (p < end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return nullptr;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p)) ++p;
    parts.fraction = true;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p)) ++p;
    parts.exponent = true;
  }
  return p;
}

// A byte that a string cannot hold as itself: the quotation mark, the backslash and the control
// characters (below 0x20).
constexpr bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Returns the first position in [p, end) holding a special byte, or end. Ors every byte passed
// over into `high` so that the caller learns whether the run held any non-ASCII byte.
inline const char* find_special(const char* p, const char* end, unsigned& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(block, control_max), block));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    unsigned top = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (mask != 0) {
      unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
      high |= top & ((1u << first) - 1);
      return p + first;
    }
    high |= top;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_special(c)) return p;
    high |= c & 0x80;
  }
  return end;
}

// Whether `bytes` hold no special byte: a string holds them as they are, and the writer writes
// them back so.
inline bool needs_no_escape(std::string_view bytes) {
  unsigned high = 0;
  const char* end = bytes.data() + bytes.size();
  return find_special(bytes.data(), end, high) == end;
}

// Whether `literal` is a string (between its quotation marks) whose bytes need no escape: the
// reader takes them as they are and the writer gives the literal back unchanged.
inline bool is_verbatim_string(std::string_view literal) {
  return literal.size() >= 2 && literal.front() == '"' && literal.back() == '"' &&
         needs_no_escape(literal.substr(1, literal.size() - 2));
}

// The value of the string literal `literal` when it holds no escape: the bytes between its quotation
// marks, as the reader reads them from a text it accepts. None for a literal with a backslash, which
// the reader decodes, and for what is no string literal.
inline std::optional<std::string_view> unescaped_string(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

// Printable ASCII (space to tilde) other than the quotation mark and the backslash: a byte that a
// string holds as itself and that the writer writes as itself.
constexpr bool is_plain_byte(char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; }

// Whether every byte of `text` is plain.
inline bool is_plain_text(std::string_view text) {
  for (char c : text) {
    if (!is_plain_byte(c)) return false;
  }
  return true;
}

// The byte that a backslash and `letter` stand for in a string; -1 for a letter JSON does not
// escape so, among them `u`, whose four hex digits the string reader reads.
constexpr int escaped_byte(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// The letter after the backslash with which the writer escapes a special byte: the quotation mark,
// the backslash, and b, f, n, r and t for their control characters; 0 for the other control
// characters, which it writes as \u00 and two lower-case hex digits.
constexpr char short_escape(unsigned char byte) {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// Whether the six bytes at `p` (a backslash, u and four hex digits) are the escape the writer
// writes for a control character without a short escape: \u00 and two lower-case hex digits.
inline bool is_written_unicode_escape(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || p[2] != '0' || p[3] != '0') return false;
  const int high = hex_digit(p[4]), low = hex_digit(p[5]);
  if (high < 0 || high > 1 || low < 0 || lower_hex_digit(static_cast<unsigned>(low)) != p[5]) return false;
  return short_escape(static_cast<unsigned char>(high * 16 + low)) == 0;
}

// What skip_string passed over inside a string.
struct StringBytes {
  bool escaped = false;  // a backslash escape
  bool control = false;  // a raw control character, which no JSON string holds
  unsigned high = 0;     // nonzero: a byte outside ASCII

  // ASCII only, with nothing escaped and no control character: the bytes are the string's value,
  // and its compact text.
  bool plain() const { return !escaped && !control && high == 0; }
};

// Past the closing quotation mark of the string whose opening one is at `p`; nullptr when the text
// ends first. A backslash escapes the byte after it, whatever that byte is (whether the escape is
// one JSON has is the string reader's to judge); a raw control character is passed over. Both are
// noted in `seen`, with any byte outside ASCII, so that each caller refuses what it must.
inline const char* skip_string(const char* p, const char* end, StringBytes& seen) {
  ++p;
  for (;;) {
    p = find_special(p, end, seen.high);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p == '\\') {
      seen.escaped = true;
      if (end - p < 2) return nullptr;
      p += 2;
    } else {
      seen.control = true;
      ++p;
    }
  }
}

}  // namespace varnoke::json::lex
