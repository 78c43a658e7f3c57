// Readers of the MATCH grammar: node and chain patterns, projection items, WHERE function filters,
// WITH stages and the MATCH ORDER BY. Each reads from the parser's cursor and throws SqlError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/match_query.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

// Hop bounds above this are refused.
inline constexpr std::uint32_t kMaxHopDepth = 100000;

struct NodePattern {
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::vector<std::pair<std::string, json::Value>> props;
};

// ( [name] [:label] [{k: v, ...}] ), or ($n) bound to a string; the cursor on the "(".
NodePattern parse_node_pattern(Parser& p);
// The hops after the first node, with the equality conditions of their property maps.
std::pair<std::vector<PatternElem>, std::vector<MatchCond>> parse_match_pattern(Parser& p);
// {min,max} after a hop; the cursor on the "{".
std::pair<std::uint32_t, std::uint32_t> parse_hop_range(Parser& p);

// One SELECT item of a MATCH query; a comma-separated list of them.
ReturnItem parse_return_item(Parser& p);
std::vector<ReturnItem> parse_match_items(Parser& p);

// True when the current token names BM25 or ST_DWITHIN.
bool peek_is_match_filter_fn(const Parser& p);
MatchFilter parse_match_filter(Parser& p);

struct StageStart {
  StartSet start;
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<MatchCond> conds;
};
StageStart parse_stage_start(Parser& p);
// The slug a condition `var`.`field` `op` `value` names an unlabelled start node by: a text `_key`
// equality on the start variable. None otherwise; with a label the equality stays a condition on
// the label's members (a member's own `_key` need not be its slug's key).
std::optional<std::string> start_slug_named(const std::optional<std::string>& start_var,
                                            const std::optional<std::string>& label, std::string_view var,
                                            std::string_view field, CondOp op, const json::Value* value);
// The WHERE of a stage; a condition naming an unlabelled start node by slug moves `start` to it.
std::vector<MatchCond> parse_stage_where(Parser& p, const std::optional<std::string>& var,
                                         const std::optional<std::string>& label, StartSet& start);
std::vector<WithItem> parse_with_items(Parser& p);

struct MatchOrder {
  std::optional<std::pair<std::string, bool>> column;
  std::optional<std::pair<ScoreExpr, bool>> score;
};
MatchOrder parse_match_order_by(Parser& p);

// One SELECT ... FROM MATCH ... body; stops after its last clause.
MatchQuery parse_select_body(Parser& p);

// After `var.field`: `BETWEEN lo AND hi` read into two conditions (>= lo, <= hi) appended to `out`;
// false, reading nothing, when no BETWEEN follows.
bool parse_between_conds(Parser& p, std::string& var, std::string& field, std::vector<MatchCond>& out);

// One factor of an arithmetic item: `var.field`, a bare `var` (made by bare_var), a number, a $n
// number parameter or `( expr )` (read by inner); otherwise "expected <expected>".
template <class BareVar, class Inner>
ArithExpr parse_arith_factor(Parser& p, BareVar bare_var, Inner inner, const char* expected) {
  Parser::Nesting nesting(p);
  const Token& token = p.peek();
  if (token.is(TokenKind::Ident) || token.is(TokenKind::Kw)) {
    std::string name = p.expect_ident();
    if (!p.eat(TokenKind::Dot)) return bare_var(std::move(name));
    return ArithExpr::Prop{std::move(name), p.expect_ident()};
  }
  if (token.is(TokenKind::Num)) return ArithExpr::Num{p.advance().number};
  if (p.eat(TokenKind::LParen)) {
    ArithExpr expr = inner(p);
    p.expect_rparen();
    return expr;
  }
  if (token.is(TokenKind::Param)) {
    const std::uint64_t n = token.param;
    const json::Value& value = p.param(n);
    if (!value.is_number()) throw sql_error::param_type(n, "number");
    p.advance();
    return ArithExpr::Num{value.as_f64()};
  }
  throw sql_error::expected(expected, token.debug_fmt());
}

}  // namespace varnoke::sql
