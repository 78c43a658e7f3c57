// A pull reader over one JSON text for typed records (plan steps, schemas, index keys, the snapshot,
// HNSW graphs). It reads values straight into the caller's fields, shares one nesting budget over
// the whole text (128: objects and arrays nest at most 127 deep) and refuses with JsonError carrying
// the reader's message and the 1-based line and byte column. Numbers and strings follow the grammars
// of common/json_number.h and common/json_string.h, shared with the value reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_number.h"
#include "common/json_value.h"

namespace varnoke {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // What `read(cursor)` reads from the start of `text`, which only whitespace may follow.
  template <class F>
  static auto read_whole(std::string_view text, F&& read) {
    JsonCursor cursor(text);
    auto value = read(cursor);
    cursor.finish();
    return value;
  }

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
  // Any number, an integer kept as one; anything else is refused as not `expected`.
  json::Number read_number_as(std::string_view expected);
  bool read_bool();
  std::string read_text();  // a JSON string
  void read_unit();         // null
  json::Value read_value();
  void skip_value();

  // An array of arrays of u64 values as plain digit runs (as read_u64 reads them in place) without
  // whitespace: each inner array's values appended to `values` and then the size of `values` to
  // `ends`. False, with nothing consumed or appended, for any other text, which the general readers
  // then read to the same values or refuse.
  bool read_plain_u64_lists(std::vector<std::uint64_t>& values, std::vector<std::size_t>& ends);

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
  // The same into `key`, whose room is reused; false at `}`.
  bool next_key(bool& first, std::string& key);
  void read_colon();
  void end_map();

  // Whitespace then the end of the text, else "trailing characters".
  void finish();

  std::size_t position() const { return pos_; }

 private:
  std::optional<char> peek() const;
  // Appends the body of a string whose opening quote was consumed to `out`.
  void append_string_body(std::string& out);
  json::Number read_number();  // at `-` or a digit
  std::optional<std::uint64_t> read_plain_u64();
  void read_literal(std::string_view word);  // at the first byte of `word`; ends past it
  json::Value read_value_at(char c);
  // Text describing the number as a found value.
  static std::string describe(const json::Number& n);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_budget_ = 128;
};

}  // namespace varnoke
