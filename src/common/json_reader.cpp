// The JSON reader. Its messages and error positions reach callers verbatim, so both are fixed: the
// line counts from 1 and the column is the number of bytes since the last line feed, taken either
// just past the offending byte or at it, depending on the check.
#include <algorithm>
#include <iterator>

#include "common/error.h"
#include "common/json_number.h"
#include "common/json_scan.h"
#include "common/json_string.h"
#include "common/json_value.h"

namespace varnoke::json {

namespace {

constexpr int kMaxDepth = 128;

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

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
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        elements_(stacks.elements),
        members_(stacks.members) {}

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
    throw JsonError::at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), index, message);
  }

  // The next non-whitespace byte without consuming it, or -1 at the end.
  int skip_whitespace() {
    while (p_ < end_) {
      char c = *p_;
      if (!lex::is_ws(c)) return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }

  Value parse_value() {
    int c = skip_whitespace();
    switch (c) {
      case -1: peek_error(kEofValue);
      case 'n': parse_literal("null"); return Value();
      case 't': parse_literal("true"); return Value(true);
      case 'f': parse_literal("false"); return Value(false);
      case '-': ++p_; return parse_number(false);
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return parse_number(true);
      case '"': ++p_; return Value(parse_string());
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
      default: peek_error(kExpectedValue);
    }
  }

  void enter() {
    if (--depth_left_ == 0) peek_error(kRecursionLimit);
  }

  // At the first byte of `word`; ends past it.
  void parse_literal(std::string_view word) {
    const lex::LiteralRead read = lex::read_literal(p_, end_, word);
    p_ = read.at;
    if (read.whole) return;
    if (p_ == end_) error(kEofValue);
    ++p_;
    error(kExpectedIdent);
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
  void parse_string_into(std::string& out) { StringReader(begin_, p_, end_, StringFaults::AfterWhole).read(out); }

  // Starts at the first digit (past any minus sign).
  Value parse_number(bool positive) { return NumberReader(begin_, p_, end_).read(positive).value(); }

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

std::optional<Value> parse_or_none(std::string_view text) {
  try {
    return parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace varnoke::json
