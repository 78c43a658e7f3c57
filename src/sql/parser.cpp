/*
 * Walks a token list by one shared position, relying on the closing Eof that the constructor
 * checks for. Optional syntax goes through eat, which consumes only on a match; required
 * punctuation and keywords build on it and turn a mismatch into an error. Parameter reads are
 * counted along the way, and Nesting objects track recursion depth.
 */
#include "sql/parser.h"

#include "sql/sql_error.h"

namespace varnoke::sql {

Parser::Parser(std::vector<Token> tokens, std::vector<json::Value> params)
    : tokens_(std::move(tokens)), params_(std::move(params)) {
  if (tokens_.empty() || !tokens_.back().is(TokenKind::Eof)) throw InternalAbort("token list without Eof");
}

const Token& Parser::advance() {
  const Token& current = tokens_[pos_];
  if (pos_ + 1 < tokens_.size()) ++pos_;
  return current;
}

void Parser::step_back() {
  if (pos_ > 0) --pos_;
}

bool Parser::eat(TokenKind kind) {
  if (!at(kind)) return false;
  advance();
  return true;
}

bool Parser::eat_keyword(Keyword keyword) {
  if (!at_keyword(keyword)) return false;
  advance();
  return true;
}

void Parser::expect_keyword(Keyword keyword, std::string_view expected) {
  if (!eat_keyword(keyword)) throw error_here(expected);
}

std::string Parser::expect_ident() {
  const Token& token = advance();
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::Str: return token.text;
    case TokenKind::Kw: return std::string(as_str(token.keyword));
    default: throw error_at(token, "identifier");
  }
}

void Parser::expect_punct(TokenKind kind, std::string_view expected) {
  if (!eat(kind)) throw error_here(expected);
}

SqlError Parser::error_at(const Token& token, std::string_view expected) {
  if (token.is(TokenKind::Eof)) return sql_error::unexpected_eof(expected);
  return sql_error::expected(expected, token.debug_fmt());
}

const json::Value& Parser::param(std::uint64_t n) {
  ++param_use_.reads;
  // Parameters count from 1, and zero is tested first because n - 1 would wrap around: with two
  // values, $1 and $2 pass and $3 throws.
  if (n == 0 || n - 1 >= params_.size()) throw sql_error::param_out_of_range(n, params_.size());
  return params_[n - 1];
}

Parser::Nesting::Nesting(Parser& parser) : parser_(parser) {
  // Thrown before the increment, because a constructor that throws gets no destructor call to take
  // the level back.
  if (parser_.depth_ >= kMaxNesting) throw nesting_too_deep_error();
  ++parser_.depth_;
}

SqlError nesting_too_deep_error() {
  return sql_error::invalid_value("query nesting too deep (> 256 levels of parentheses/brackets)");
}

}  // namespace varnoke::sql
