// A pull reader over one JSON text for the typed records of the plan vocabulary. It reads values
// straight into the caller's fields, shares one nesting budget over the whole text (128: objects and
// arrays nest at most 127 deep) and refuses with JsonError carrying the reader's message and the
// 1-based line and byte column. Integers read exactly, other numbers as the nearest 64-bit float, so
// the shortest digits the writers produce read back to the same float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace varnoke {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Skips JSON whitespace; the next byte, or nullopt at the end of the text.
  std::optional<char> peek_ws();
  void eat() { ++pos_; }

  // Errors positioned at the last byte consumed, or at the byte about to be read.
  [[noreturn]] void fail_here(std::string message) const;
  [[noreturn]] void fail_peek(std::string message) const;
  // "invalid type: <what the next value is>, expected <expected>", consuming that value's scalar.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_invalid_length(std::size_t found, std::string_view expected) const;

  // Opens the `[` or `{` at the cursor, taking one level of the budget; leave() gives it back.
  void enter();
  void leave() { ++depth_budget_; }

  // Typed scalars; `expected` names the type in a refusal.
  std::uint64_t read_u64(std::string_view expected = "u64");
  std::uint32_t read_u32();
  double read_f64();
  float read_f32();
  bool read_bool();
  std::string read_text();  // a JSON string
  void read_unit();         // null
  json::Value read_value();
  void skip_value();

  // The body of a string whose opening quote was consumed.
  std::string read_string_body();

  // Sequences: begin_seq refuses anything but an array (with `expected`); next_element reports whether
  // another element follows (`first` starts true, one per open array); end_seq closes the array,
  // refusing extra elements.
  void begin_seq(std::string_view expected);
  bool next_element(bool& first);
  void end_seq();

  // Objects: begin_map refuses anything but an object; next_key gives the next member name or nullopt at
  // `}`; read_colon must follow each key; end_map consumes the `}`.
  void begin_map(std::string_view expected);
  std::optional<std::string> next_key(bool& first);
  void read_colon();
  void end_map();

  // Whitespace then the end of the text, else "trailing characters".
  void finish();

  std::size_t position() const { return pos_; }

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::optional<char> peek() const;
  Number read_number();  // at `-` or a digit
  Number parse_integer(bool positive);
  Number parse_after_integer(bool positive, std::uint64_t significand);
  double parse_decimal(bool positive, std::uint64_t significand, int exponent_before);
  double parse_exponent(bool positive, std::uint64_t significand, int starting_exponent);
  double parse_long_integer(bool positive, std::uint64_t significand);
  // The number just read, [number_start_, pos_), whose digits are `significand` (the leading ones
  // when there were more than fit) times 10^exponent.
  double f64_from_parts(bool positive, std::uint64_t significand, int exponent) const;
  double nearest_f64(std::uint64_t significand, int exponent) const;
  void parse_ident(std::string_view rest);
  std::uint32_t read_hex4();
  void append_escape(std::string& out);
  json::Value read_value_at(char c);
  // Text describing the number as a found value.
  static std::string describe(const Number& n);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_start_ = 0;  // first digit of the number being read
  int depth_budget_ = 128;
};

}  // namespace varnoke
