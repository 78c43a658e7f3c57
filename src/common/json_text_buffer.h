// Compact JSON text appended to a string through a raw cursor: the JSON writer's own sink, for
// writers that make JSON text from other forms. The string is grown ahead and trimmed when the
// buffer is dropped, so single bytes cost a store rather than a push_back.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace varnoke::json {

class Value;

class TextBuffer {
 public:
  explicit TextBuffer(std::string& s) : s_(s), cur_(s.data() + s.size()), end_(cur_) {}
  ~TextBuffer() { s_.resize(size()); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Room for `n` more bytes at the cursor; commit() moves the cursor past what was written there.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      grow(n);
    return cur_;
  }
  void commit(char* end) { cur_ = end; }
  void put(char c) { *room(1) = c, ++cur_; }
  void append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    cur_ += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  // The length of the text so far, and a way back to a shorter one.
  std::size_t size() const { return static_cast<std::size_t>(cur_ - s_.data()); }
  void truncate(std::size_t size) { cur_ = s_.data() + size; }

 private:
  // Takes the room the string holds already first (a short text stays in the string's own
  // buffer, with nothing allocated), then grows by a share of what is written so far, so that
  // appending many values to one string stays linear (resize() fills what it adds; the destructor
  // trims the unused tail).
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t len = size();
    s_.resize(len + n <= s_.capacity() ? s_.capacity() : len + std::max(n + 32, len / 2));
    cur_ = s_.data() + len;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
};

// Appends an integer's digits, formatted aside: asking the buffer for room for the longest one
// would grow a short text out of the string's own buffer.
template <class Integer>
void append_integer(Integer value, TextBuffer& out) {
  char digits[20];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 20, value).ptr - digits));
}

// write(), write_string() and write_f64() of json_value.h, into a buffer.
void write(const Value& value, TextBuffer& out);
void write_string(std::string_view text, TextBuffer& out);
void write_f64(double value, TextBuffer& out);

}  // namespace varnoke::json
