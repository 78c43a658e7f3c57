/*
 * Cuts SQL text into a flat token list in one pass from left to right. A dispatcher looks at the
 * character under a shared byte cursor and picks a reader, which appends at most one token and
 * moves the cursor past what it took. White space, semicolons and comments move the cursor without
 * leaving a token. Readers look one or two characters ahead, so the order in which they test for
 * longer operators matters. Input that fits no reader throws, so a list comes back only for a text
 * read to its end.
 */
#include "sql/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "common/unicode.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII characters that continue an identifier: letters, digits, '_' and '/'.
constexpr std::array<bool, 128> kWordChar = [] {
  // Filled at compile time. The table covers ASCII only, so a byte has to be tested against 0x80
  // before it is used as an index.
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
  }
  return t;
}();

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> run() {
    // An estimate of one token per three bytes, with room for Eof: 30 bytes reserve 12 places. A
    // denser text just makes the vector grow.
    tokens_.reserve(text_.size() / 3 + 2);
    while (pos_ < text_.size()) step();
    tokens_.push_back(Token::punct(TokenKind::Eof));
    // Moves the member out, which a plain return would copy. The Lexer has no tokens left
    // afterwards, so run() is for one call.
    return std::move(tokens_);
  }

 private:
  // The '\0' past the end lets readers look ahead without a bounds check: it equals none of the
  // characters they compare with, so the end of the text just fails to match.
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool has(std::size_t i) const { return i < text_.size(); }

  void emit(TokenKind kind, std::size_t width) {
    tokens_.push_back(Token::punct(kind));
    pos_ += width;
  }

  // The character at `i` as text, or "end" past the text.
  std::string char_text(std::size_t i) const {
    if (!has(i)) return "end";
    // Steps over one whole character, so that an error message shows a multi-byte letter and not
    // its first byte.
    std::size_t end = i;
    unicode::next_char(text_, end);
    return std::string(text_.substr(i, end - i));
  }

  // Each branch has to move pos_ forward or throw, because the loop in run() ends only when pos_
  // reaches the end of the text.
  void step() {
    char c = text_[pos_];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      // A semicolon leaves no trace in the list: a trailing one needs no handling in the parser,
      // and two statements separated by one arrive as a single run of tokens.
      case ';': ++pos_; return;
      case '\'':
      case '"': return string_literal(c);
      case '-': return minus();
      case '/': return slash();
      case '<': return less();
      case '>': return emit(at(pos_ + 1) == '=' ? TokenKind::Gte : TokenKind::Gt, at(pos_ + 1) == '=' ? 2 : 1);
      case '!':
        if (at(pos_ + 1) == '=') return emit(TokenKind::Neq, 2);
        throw sql_error::expected("=", char_text(pos_ + 1));
      case '|':
        if (at(pos_ + 1) == '|') return emit(TokenKind::Concat, 2);
        throw sql_error::expected("valid SQL token", "|");
      // A number cannot start with a point: `.5` becomes a Dot and then the number 5.
      case '.': return emit(at(pos_ + 1) == '.' ? TokenKind::DotDot : TokenKind::Dot, at(pos_ + 1) == '.' ? 2 : 1);
      case '@':
        if (at(pos_ + 1) == '>') return emit(TokenKind::ArrayContains, 2);
        throw sql_error::expected("> after @", char_text(pos_ + 1));
      case '=': return emit(TokenKind::Eq, 1);
      case '(': return emit(TokenKind::LParen, 1);
      case ')': return emit(TokenKind::RParen, 1);
      case '{': return emit(TokenKind::LBrace, 1);
      case '}': return emit(TokenKind::RBrace, 1);
      case '[': return emit(TokenKind::LBracket, 1);
      case ']': return emit(TokenKind::RBracket, 1);
      case ':': return emit(TokenKind::Colon, 1);
      case '*': return emit(TokenKind::Star, 1);
      case '+': return emit(TokenKind::Plus, 1);
      case ',': return emit(TokenKind::Comma, 1);
      case '$': return parameter();
      default: break;
    }
    if (is_digit(c)) return number(pos_);
    // Decodes on a copy of the position, since word() reads the first character again from pos_.
    std::size_t next = pos_;
    const char32_t ch = unicode::next_char(text_, next);
    if (ch == U'_' || unicode::is_alphabetic(ch)) return word();
    throw sql_error::expected("valid SQL token", char_text(pos_));
  }

  // "line L column C" of the byte at `index`, both counted from 1, the column in characters.
  std::string position_of(std::size_t index) const {
    const std::size_t line_start = index == 0 ? 0 : text_.rfind('\n', index - 1) + 1;  // npos + 1 is 0
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    std::size_t column = 1;
    for (std::size_t at = line_start; at < index; ++column) unicode::next_char(text_, at);
    return "line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // A literal or comment opened at `opened` and not closed before the end of the text: taking the
  // rest of the text for it would run a statement other than the one meant.
  [[noreturn]] void unclosed(std::string_view closer, std::string_view what, std::size_t opened) const {
    throw sql_error::unexpected_eof(std::string(closer) + " to close the " + std::string(what) + " opened at " +
                                    position_of(opened));
  }

  // Two opening-quote characters stand for one.
  void string_literal(char quote) {
    // Gathers the text in stretches between quotes: 'it''s' appends it, then one quote, then s.
    // Only the kind of quote that opened the literal can end it; the other kind, a backslash or a
    // newline is ordinary text.
    std::string value;
    std::size_t i = pos_ + 1;
    for (;;) {
      std::size_t next = text_.find(quote, i);
      // pos_ still stands at the opening quote here, which is the place the message names.
      // unclosed() does not return, so npos is never used as an offset below.
      if (next == std::string_view::npos) unclosed(std::string_view(&quote, 1), "string", pos_);
      value.append(text_.substr(i, next - i));
      if (at(next + 1) != quote) {
        i = next + 1;
        break;
      }
      value += quote;
      i = next + 2;
    }
    tokens_.push_back(Token::str(std::move(value)));
    pos_ = i;
  }

  void minus() {
    // `--` opens a comment unless `>` follows: `-->` gives a Dash and then an Arrow. A comment on
    // the last line needs no newline to end it.
    if (at(pos_ + 1) == '-' && at(pos_ + 2) != '>') {
      std::size_t end = text_.find('\n', pos_ + 2);
      pos_ = end == std::string_view::npos ? text_.size() : end;
      return;
    }
    if (at(pos_ + 1) == '>')
      return emit(at(pos_ + 2) == '>' ? TokenKind::LongArrow : TokenKind::Arrow, at(pos_ + 2) == '>' ? 3 : 2);
    // A minus directly before a digit belongs to the number: `-5` is one Num, while `- 5` is a
    // Dash and a Num.
    if (is_digit(at(pos_ + 1))) return number(pos_ + 1);
    emit(TokenKind::Dash, 1);
  }

  void slash() {
    if (at(pos_ + 1) != '*') return emit(TokenKind::Slash, 1);
    std::size_t end = text_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) unclosed("*/", "comment", pos_);
    pos_ = end + 2;
  }

  void less() {
    // Three-character operators are tried first; otherwise `<->` would split into a BackArrow and
    // a Gt, and `<=>` into an Lte and a Gt.
    if (has(pos_ + 2) && at(pos_ + 2) == '>') {
      switch (at(pos_ + 1)) {
        case '=': return emit(TokenKind::VecCosineOp, 3);
        case '-': return emit(TokenKind::VecL2Op, 3);
        case '#': return emit(TokenKind::VecDotOp, 3);
        case '+': return emit(TokenKind::VecL1Op, 3);
        default: break;
      }
    }
    switch (at(pos_ + 1)) {
      case '-': return emit(TokenKind::BackArrow, 2);
      case '>': return emit(TokenKind::Neq, 2);
      case '=': return emit(TokenKind::Lte, 2);
      default: return emit(TokenKind::Lt, 1);
    }
  }

  // Digits and dots from `digits_start`, stopping before a dot that another dot follows; pos_ is
  // at the sign when there is one.
  void number(std::size_t digits_start) {
    // `1..3` stops before the first point and gives 1, DotDot, 3. `1.2.3` is taken as one run and
    // refused by convert_number. There is no exponent form: `1e5` is the number 1 followed by the
    // identifier e5.
    std::size_t end = digits_start;
    while (end < text_.size()) {
      char c = text_[end];
      if (is_digit(c)) {
        ++end;
      } else if (c == '.' && at(end + 1) != '.') {
        ++end;
      } else {
        break;
      }
    }
    std::string_view run = text_.substr(pos_, end - pos_);
    // Runs for integers too, and first, so that a malformed run throws before integer_literal
    // looks at it.
    const double value = convert_number(run);
    const std::optional<ExactNumber> integer = integer_literal(run);
    tokens_.push_back(integer ? Token::num(*integer) : Token::num(value));
    pos_ = end;
  }

  // A run of digits without a point, with its sign, that fits in 64 bits: the integer it names.
  // -0 stays the float the conversion makes.
  static std::optional<ExactNumber> integer_literal(std::string_view run) {
    const bool negative = run.front() == '-';
    const std::string_view digits = negative ? run.substr(1) : run;
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Parsing stops at a point, so `5.` and `5.0` fail the end test and stay floats. So does an
    // integer above 2^64 - 1, through ec.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (!negative) return ExactNumber::integer(magnitude);
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
    if (magnitude == 0 || magnitude > kMostNegative) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic: 5 becomes 2^64 - 5, which converts to -5. This
    // also works for 2^63, whose positive value has no signed 64-bit form.
    return ExactNumber::integer(static_cast<std::int64_t>(0 - magnitude));
  }

  static double convert_number(std::string_view run) {
    bool negative = run.front() == '-';
    std::string_view unsigned_run = negative ? run.substr(1) : run;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(unsigned_run.data(), unsigned_run.data() + unsigned_run.size(), value,
                                     std::chars_format::fixed);
    // Tested before the range error, because from_chars also reports the end of the matched text
    // when the value does not fit. With `1.2.3` it stops at the second point.
    if (ptr != unsigned_run.data() + unsigned_run.size()) throw sql_error::invalid_number(run);
    if (ec == std::errc::result_out_of_range) {
      // No exponent: only a long run of integer digits overflows; a long fraction underflows to 0.
      bool overflow = unsigned_run.find_first_not_of('0') < unsigned_run.find('.');
      // from_chars leaves value untouched when out of range, so the text decides. A non-zero digit
      // before the point means too large; in `0.000…1` the first character other than 0 is the
      // point itself, 1 < 1 is false, and the result is 0.
      value = overflow ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
      throw sql_error::invalid_number(run);
    }
    return negative ? -value : value;
  }

  void parameter() {
    std::size_t start = pos_ + 1;
    std::size_t end = start;
    while (end < text_.size() && is_digit(text_[end])) ++end;
    if (end == start) throw sql_error::expected("parameter index after $", "$");
    std::string_view digits = text_.substr(start, end - start);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The run holds digits only, so the one possible failure is an index beyond 64 bits.
    if (ec != std::errc()) throw sql_error::invalid_number(digits);
    if (n == 0) throw sql_error::invalid_value("parameter index starts at $1, not $0");
    tokens_.push_back(Token::param_ref(n));
    pos_ = end;
  }

  void word() {
    std::size_t end = pos_;
    // '/' continues a word, so classroom/C is one Ident. So is a/b without spaces: a slash is read
    // as an operator only where a new token starts.
    while (end < text_.size()) {
      char c = text_[end];
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        if (!kWordChar[byte]) break;
        ++end;
        continue;
      }
      // Decodes on a copy, so that a character which does not belong to the word is left for the
      // next token.
      std::size_t next = end;
      if (!unicode::is_alphanumeric(unicode::next_char(text_, next))) break;
      end = next;
    }
    std::string_view w = text_.substr(pos_, end - pos_);
    // The lookup takes the whole word: `selected` is an identifier although it begins with a
    // keyword. An identifier keeps its spelling, while a keyword token is built from the enum
    // value alone.
    if (auto kw = lookup_keyword(w)) {
      tokens_.push_back(Token::kw(*kw));
    } else {
      tokens_.push_back(Token::ident(std::string(w)));
    }
    pos_ = end;
  }

  // Only a view: the caller's text must stay alive until run() returns.
  std::string_view text_;
  // Byte offset of the first character not yet consumed. Readers of longer tokens move it only
  // once the token is complete.
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize_sql(std::string_view text) { return Lexer(text).run(); }

}  // namespace varnoke::sql
