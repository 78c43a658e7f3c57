// The string grammar of the JSON readers (the value reader and the typed-record cursor): escapes,
// \u sequences with their surrogate pairs, control characters and UTF-8, read to the same bytes and
// refused with the same messages by both. Three faults have always been placed differently by the
// two readers, and callers see those positions, so the reader is told which placement to use.
#pragma once

#include <cstdint>
#include <string>

namespace varnoke::json {

enum class StringFaults : std::uint8_t {
  // The value reader: a bad hex digit past all four digits (fewer than four left: the end), a
  // missing second half of a surrogate pair past the byte found instead, invalid UTF-8 past the
  // closing quotation mark.
  AfterWhole,
  // The cursor: a bad hex digit past that digit, a missing second half at the byte found instead,
  // invalid UTF-8 past the first byte of the sequence, as soon as it is reached.
  AtFault,
};

// Reads the rest of one string of the text [begin, end) from `p`, which is just past the opening
// quotation mark, appends its bytes to `out` and leaves `p` past the closing one. Throws JsonError
// positioned in that text (the column past the byte last read, unless placed as above).
class StringReader {
 public:
  StringReader(const char* begin, const char*& p, const char* end, StringFaults faults)
      : begin_(begin), p_(p), end_(end), faults_(faults) {}

  void read(std::string& out);

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void error(const char* message) const;
  // Checks the raw bytes [from, to) of the string.
  void check_utf8(const char* from, const char* to);
  // From past the backslash.
  void read_escape(std::string& out);
  // From past "\u".
  void read_unicode_escape(std::string& out);
  std::uint32_t read_hex4();
  void expect_escape_byte(char want);

  const char* begin_;
  const char*& p_;
  const char* end_;
  StringFaults faults_;
  bool invalid_utf8_ = false;  // AfterWhole: reported when the string closes
};

}  // namespace varnoke::json
