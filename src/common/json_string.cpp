/*
 * Decodes the rest of a JSON string by alternating between two steps: a run of ordinary bytes is
 * copied as it stands, then the byte that ended the run closes the string, starts an escape or is
 * refused. The helpers share the cursor p_, a reference to the caller's own pointer, so progress
 * shows there even when an error is thrown. Errors take their position from p_, which must
 * therefore stand where the fault is to be reported before error() is called.
 */
#include "common/json_string.h"

#include <string_view>

#include "common/error.h"
#include "common/hex.h"
#include "common/json_scan.h"
#include "common/utf8.h"

namespace varnoke::json {

namespace {

constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";

}  // namespace

void StringReader::error(const char* message) const {
  throw JsonError::at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                      static_cast<std::size_t>(p_ - begin_), message);
}

void StringReader::read(std::string& out) {
  for (;;) {
    const char* start = p_;
    unsigned high = 0;
    p_ = lex::find_special(p_, end_, high);
    // A run of pure ASCII leaves `high` at zero and skips the UTF-8 check.
    if (high) check_utf8(start, p_);
    out.append(start, p_);
    if (p_ == end_) error(kEofString);
    const char c = *p_++;
    if (c == '"') {
      // Held back until here, so a bad escape, a control character or a missing quotation mark
      // later in the string is reported first.
      if (invalid_utf8_) error(kInvalidCodePoint);
      return;
    }
    if (c != '\\') error(kControlCharacter);
    read_escape(out);
  }
}

void StringReader::check_utf8(const char* from, const char* to) {
  if (faults_ == StringFaults::AfterWhole) {
    invalid_utf8_ = invalid_utf8_ || !is_valid_utf8(std::string_view(from, static_cast<std::size_t>(to - from)));
    return;
  }
  const auto* at = reinterpret_cast<const std::uint8_t*>(from);
  const auto* stop = reinterpret_cast<const std::uint8_t*>(to);
  while (at < stop) {
    const std::size_t n = *at < 0x80 ? 1 : utf8_sequence_length(at, stop);
    if (n == 0) {
      // p_ already stands at the end of the run, so it is moved back to the faulty sequence.
      p_ = reinterpret_cast<const char*>(at) + 1;
      error(kInvalidCodePoint);
    }
    at += n;
  }
}

void StringReader::read_escape(std::string& out) {
  if (p_ == end_) error(kEofString);
  const char letter = *p_++;
  if (letter == 'u') {
    read_unicode_escape(out);
    return;
  }
  const int byte = lex::escaped_byte(letter);
  if (byte < 0) error(kInvalidEscape);
  out.push_back(static_cast<char>(byte));
}

// Surrogates must come as a leading one escaped right before a trailing one.
void StringReader::read_unicode_escape(std::string& out) {
  const std::uint32_t n = read_hex4();
  if (n >= 0xDC00 && n <= 0xDFFF) error(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(n, out);
    return;
  }
  expect_escape_byte('\\');
  expect_escape_byte('u');
  const std::uint32_t n2 = read_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error(kLoneSurrogate);
  // Each half gives ten bits: D83D and DE00 give 0x3D and 0x200, joined to 0xF600, plus 0x10000 is
  // 0x1F600.
  append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
}

std::uint32_t StringReader::read_hex4() {
  const bool whole = faults_ == StringFaults::AfterWhole;
  // Too short a rest counts as the end of the text, even if it holds a bad digit.
  if (whole && end_ - p_ < 4) {
    p_ = end_;
    error(kEofString);
  }
  std::uint32_t n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) error(kEofString);
    const int h = hex_digit(*p_++);
    if (h < 0 && !whole) error(kInvalidEscape);
    ok &= h >= 0;
    // The mask keeps a negative digit from spilling over the others; `ok` has already marked the
    // number as unusable.
    n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
  }
  if (!ok) error(kInvalidEscape);
  return n;
}

void StringReader::expect_escape_byte(char want) {
  if (p_ == end_) error(kEofString);
  if (*p_ != want) {
    if (faults_ == StringFaults::AfterWhole) ++p_;
    error(kEndOfHexEscape);
  }
  ++p_;
}

}  // namespace varnoke::json
