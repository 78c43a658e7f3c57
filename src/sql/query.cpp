/*
 * Takes query text to a QueryPlan in three stages: tokenize, check nesting, then build. The shape
 * of the query is decided by scanning the token list before the parser consumes anything, since
 * the forms share the same SELECT opening and differ further on. build_plan then hands the one
 * parser to the matching builder, and each builder's result becomes one alternative of the plan
 * variant. Errors in any stage leave as exceptions.
 */
#include "sql/query.h"

#include "sql/char_class.h"
#include "sql/lexer.h"
#include "sql/match_parse.h"
#include "sql/parser.h"
#include "sql/select.h"
#include "sql/shortest_parse.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

enum class QueryForm { Steps, Match, Shortest, MultiFrom };

// A comma at depth 0 after the first FROM, before ORDER, LIMIT, GROUP, WITH, UNION or a later SELECT,
// makes a FROM list (a comma after WITH separates the items of a MATCH stage). WHERE does not end the
// scan: an item's own WHERE may stand before the comma.
bool has_from_list(const std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < tokens.size() && !tokens[i].is_kw(Keyword::From)) ++i;
  // Covers both a missing FROM, where i has reached the size, and a FROM that is the last token.
  if (i + 1 >= tokens.size()) return false;
  int depth = 0;
  for (++i; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case TokenKind::LParen:
      case TokenKind::LBrace:
      case TokenKind::LBracket: ++depth; break;
      case TokenKind::RParen:
      case TokenKind::RBrace:
      // A surplus closer is held at depth 0; a negative depth would hide later top-level commas.
      case TokenKind::RBracket: depth = depth > 0 ? depth - 1 : 0; break;
      case TokenKind::Comma:
        if (depth == 0) return true;
        break;
      case TokenKind::Kw:
        // Without this stop, `SELECT a FROM t ORDER BY a, b` would count its sort comma as a FROM
        // list. `SELECT a FROM t, u` meets its comma first and returns true, while the commas in
        // `IN (1, 2)` sit at depth 1 and are passed over.
        if (depth == 0 && (t.keyword == Keyword::Order || t.keyword == Keyword::Limit || t.keyword == Keyword::Group ||
                           t.keyword == Keyword::With || t.keyword == Keyword::Union || t.keyword == Keyword::Select)) {
          return false;
        }
        break;
      default: break;
    }
  }
  return false;
}

bool has_from_match(const std::vector<Token>& tokens, bool shortest) {
  // Comparing i + 1 with the size, not i with size - 1, keeps the unsigned arithmetic from
  // wrapping on an empty list.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!tokens[i].is_kw(Keyword::From) || !tokens[i + 1].is_kw(Keyword::Match)) continue;
    if (!shortest) return true;
    if (i + 2 < tokens.size() && tokens[i + 2].is(TokenKind::Ident) &&
        equals_ignore_ascii_case(tokens[i + 2].text, "shortest")) {
      return true;
    }
  }
  return false;
}

QueryForm query_form(const std::vector<Token>& tokens) {
  // front() needs a non-empty list; the Eof token at the end provides that even for empty text.
  if (tokens.front().is_kw(Keyword::Match)) {
    throw sql_error::expected("SELECT ... FROM MATCH (...)",
                              "bare MATCH statement \xE2\x80\x94 write it as `SELECT ... FROM MATCH (...)`");
  }
  // Anything that does not open with SELECT goes to compile_select, whose first expectation
  // reports the missing keyword.
  if (!tokens.front().is_kw(Keyword::Select)) return QueryForm::Steps;
  // Must precede the MATCH test: a FROM list may itself start with a MATCH pattern and would
  // otherwise be taken for a single MATCH query.
  if (has_from_list(tokens)) return QueryForm::MultiFrom;
  if (tokens.size() > 1 && has_from_match(tokens, false)) {
    return has_from_match(tokens, true) ? QueryForm::Shortest : QueryForm::Match;
  }
  return QueryForm::Steps;
}

// One MATCH select, or several joined by UNION; nothing may follow the last one.
QueryPlan build_match_plan(Parser& parser) {
  std::vector<MatchQuery> arms;
  arms.push_back(parse_select_body(parser));
  while (parser.eat_keyword(Keyword::Union)) arms.push_back(parse_select_body(parser));
  if (!parser.at_end()) throw sql_error::expected("end of query", parser.peek().debug_fmt());
  // A lone select keeps the simpler Match form, so a MatchUnion from here holds two or more arms.
  if (arms.size() == 1) return QueryPlan{QueryPlan::Match{std::move(arms.front())}};
  return QueryPlan{QueryPlan::MatchUnion{std::move(arms)}};
}

QueryPlan build_plan(Parser& parser) {
  switch (query_form(parser.tokens())) {
    case QueryForm::Match: return build_match_plan(parser);
    case QueryForm::Shortest: return QueryPlan{QueryPlan::Shortest{parse_shortest_query(parser)}};
    case QueryForm::MultiFrom: return QueryPlan{QueryPlan::MultiFrom{parse_multi_from(parser)}};
    case QueryForm::Steps: break;
  }
  return QueryPlan{QueryPlan::Steps{compile_select(parser)}};
}

}  // namespace

void check_query_nesting(const std::vector<Token>& tokens) {
  int depth = 0;
  for (const Token& t : tokens) {
    // Parentheses and brackets share one counter, and `([` reaches depth 2. Kinds are not matched
    // against each other, and braces are not counted.
    if (t.is(TokenKind::LParen) || t.is(TokenKind::LBracket)) {
      if (++depth > kMaxNesting) throw nesting_too_deep_error();
    } else if ((t.is(TokenKind::RParen) || t.is(TokenKind::RBracket)) && depth > 0) {
      --depth;
    }
  }
}

QueryPlan build_query_plan(std::vector<Token> tokens, std::vector<json::Value> params, ParamUse* use) {
  Parser parser(std::move(tokens), std::move(params));
  QueryPlan plan = build_plan(parser);
  // Reached after a successful build only; when parsing throws, the caller's `use` keeps its old
  // contents.
  if (use != nullptr) *use = parser.param_use();
  return plan;
}

QueryPlan parse_query(std::string_view text, std::vector<json::Value> params, ParamUse* use) {
  std::vector<Token> tokens = tokenize_sql(text);
  // Runs ahead of the build because the parser recurses on nested input. build_query_plan does not
  // repeat this scan.
  check_query_nesting(tokens);
  return build_query_plan(std::move(tokens), std::move(params), use);
}

}  // namespace varnoke::sql
