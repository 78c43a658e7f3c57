// The cursor every SQL parse routine works on: a token list ending in one Eof, the values bound
// to $1, $2, ..., and the current position, which never moves past the Eof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "sql/token.h"

namespace varnoke::sql {

// Deepest nesting a query may have, in parentheses and brackets and in the recursion of NOT,
// unary minus and parenthesised groups.
inline constexpr int kMaxNesting = 256;

// What one parse did with its bound values: every read, and the VECTOR_NEAR conditions with the
// parameter each took its query vector from. A query that read nothing but one VECTOR_NEAR vector
// keeps the same plan for any other vector bound there.
struct ParamUse {
  std::size_t reads = 0;
  std::size_t vector_nears = 0;
  std::uint64_t vector_near_param = 0;  // n of the last VECTOR_NEAR(..., $n, ...); 0 for none
};

class Parser {
 public:
  // `tokens` must end in exactly one Eof.
  Parser(std::vector<Token> tokens, std::vector<json::Value> params);

  const std::vector<Token>& tokens() const { return tokens_; }
  const Token& peek() const { return tokens_[pos_]; }
  // The token after the current one (the Eof when the current one is the Eof).
  const Token& peek_next() const { return peek_ahead(1); }
  // The token `n` places after the current one, or the Eof.
  const Token& peek_ahead(std::size_t n) const {
    return tokens_[pos_ + n < tokens_.size() ? pos_ + n : tokens_.size() - 1];
  }
  bool at(TokenKind kind) const { return peek().kind == kind; }
  bool at_keyword(Keyword keyword) const { return peek().is_kw(keyword); }
  bool at_end() const { return at(TokenKind::Eof); }

  // Returns the current token and moves past it, unless it is the Eof.
  const Token& advance();
  // Moves back one token (the projection reader re-reads a function name).
  void step_back();
  // Consumes the current token when it is of `kind` / is `keyword`.
  bool eat(TokenKind kind);
  bool eat_keyword(Keyword keyword);

  // Consumes `keyword`; otherwise UnexpectedEof at the end or Expected, the token not consumed.
  void expect_keyword(Keyword keyword, std::string_view expected);
  // Consumes the current token first, whatever it is: an Ident or Str gives its text, a Kw its
  // lower-case spelling; else UnexpectedEof / Expected "identifier".
  std::string expect_ident();
  void expect_lparen() { expect_punct(TokenKind::LParen, "("); }
  void expect_rparen() { expect_punct(TokenKind::RParen, ")"); }
  void expect_lbracket() { expect_punct(TokenKind::LBracket, "["); }
  void expect_rbracket() { expect_punct(TokenKind::RBracket, "]"); }
  void expect_dot() { expect_punct(TokenKind::Dot, "."); }
  void expect_comma() { expect_punct(TokenKind::Comma, ","); }

  // UnexpectedEof(expected) on the Eof, else Expected(expected, debug text) for `token`.
  static SqlError error_at(const Token& token, std::string_view expected);
  SqlError error_here(std::string_view expected) const { return error_at(peek(), expected); }

  // The value bound to $n, or ParamOutOfRange.
  const json::Value& param(std::uint64_t n);
  ParamUse& param_use() { return param_use_; }

  // One level of recursion of a nested construct; refused beyond kMaxNesting levels.
  class Nesting {
   public:
    explicit Nesting(Parser& parser);
    ~Nesting() { --parser_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
  };

 private:
  void expect_punct(TokenKind kind, std::string_view expected);

  std::vector<Token> tokens_;
  std::vector<json::Value> params_;
  ParamUse param_use_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// The refusal of too deep nesting, shared by the token check and the parser.
SqlError nesting_too_deep_error();

}  // namespace varnoke::sql
