// WHERE function filters, WITH stages (items, start node, WHERE) and the ORDER BY of MATCH queries.
#include <cmath>
#include <string>

#include "common/hash.h"
#include "common/node_id.h"
#include "sql/literals.h"
#include "sql/match_parse.h"
#include "sql/projection.h"
#include "sql/score.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

StartSet node_start(std::string_view slug) { return StartSet{StartSet::Kind::Node, seahash(slug)}; }

// A value inside a stage start node: literal, parameter, or a reference to a carried name.
std::variant<json::Value, CondRef> parse_inline_value(Parser& p) {
  const Token& token = p.peek();
  switch (token.kind) {
    case TokenKind::Kw:
      // The comma operator consumes the keyword and then yields its value; a keyword other than
      // these three breaks out to the throw below, unconsumed.
      if (token.keyword == Keyword::Null) return (p.advance(), json::Value());
      if (token.keyword == Keyword::True) return (p.advance(), json::Value(true));
      if (token.keyword == Keyword::False) return (p.advance(), json::Value(false));
      break;
    case TokenKind::Ident: return CondRef{p.advance().text};
    case TokenKind::Str: return json::Value(p.advance().text);
    case TokenKind::Num: {
      const double v = p.advance().number;
      // A number that is not finite becomes null, so this branch puts no NaN or infinity into a
      // condition.
      return std::isfinite(v) ? json::Value(v) : json::Value();
    }
    case TokenKind::Param: {
      json::Value value = p.param(token.param);
      p.advance();
      return value;
    }
    default: break;
  }
  throw sql_error::expected("literal or row reference in WHERE", token.debug_fmt());
}

ArithExpr parse_with_expr(Parser& p);

ArithExpr parse_with_factor(Parser& p) {
  return parse_arith_factor(
      p, [](std::string name) -> ArithExpr { return ArithExpr::Var{std::move(name)}; }, parse_with_expr,
      "number, identifier, or ( in WITH expression");
}

// Folds to the left as it reads: 8 / 4 / 2 becomes Div(Div(8, 4), 2), which is 1 rather than 4.
ArithExpr parse_with_term(Parser& p) {
  ArithExpr expr = parse_with_factor(p);
  while (p.at(TokenKind::Star) || p.at(TokenKind::Slash)) {
    const bool mul = p.advance().kind == TokenKind::Star;
    ArithExpr right = parse_with_factor(p);
    expr = mul ? ArithExpr(ArithExpr::Mul{std::move(expr), std::move(right)})
               : ArithExpr(ArithExpr::Div{std::move(expr), std::move(right)});
  }
  return expr;
}

// Operands are whole terms, so * and / bind tighter: 10 - 2 * 3 - 1 becomes Sub(Sub(10, Mul(2,
// 3)), 1).
ArithExpr parse_with_expr(Parser& p) {
  ArithExpr expr = parse_with_term(p);
  while (p.at(TokenKind::Plus) || p.at(TokenKind::Dash)) {
    const bool add = p.advance().kind == TokenKind::Plus;
    ArithExpr right = parse_with_term(p);
    expr = add ? ArithExpr(ArithExpr::Add{std::move(expr), std::move(right)})
               : ArithExpr(ArithExpr::Sub{std::move(expr), std::move(right)});
  }
  return expr;
}

// Reads one item and makes sure it gets a name: the alias after AS, or else the field or variable
// name when the expression is just that. SUM(x) and a + b have no such name and throw without an
// alias.
WithItem parse_with_item(Parser& p) {
  WithItem item;
  const Token& token = p.peek();
  if (token.is_kw(Keyword::Count)) {
    p.advance();
    p.expect_lparen();
    // The star is optional, so COUNT() and COUNT(*) both pass, while COUNT(x) fails because x
    // stands where the closing parenthesis is expected.
    p.eat(TokenKind::Star);
    p.expect_rparen();
    item.kind = WithItem::Kind::Count;
  } else if (token.is_kw(Keyword::Sum) || token.is_kw(Keyword::Avg) || token.is_kw(Keyword::Min) ||
             token.is_kw(Keyword::Max)) {
    const Keyword k = p.advance().keyword;
    item.kind = k == Keyword::Sum   ? WithItem::Kind::Sum
                : k == Keyword::Avg ? WithItem::Kind::Avg
                : k == Keyword::Min ? WithItem::Kind::Min
                                    : WithItem::Kind::Max;
    p.expect_lparen();
    item.expr = parse_with_expr(p);
    p.expect_rparen();
  } else {
    item.expr = parse_with_expr(p);
  }
  if (p.eat_keyword(Keyword::As)) {
    item.name = p.expect_ident();
  } else if (item.kind == WithItem::Kind::Expr && std::holds_alternative<ArithExpr::Prop>(item.expr->v)) {
    item.name = std::get<ArithExpr::Prop>(item.expr->v).field;
  } else if (item.kind == WithItem::Kind::Expr && std::holds_alternative<ArithExpr::Var>(item.expr->v)) {
    item.name = std::get<ArithExpr::Var>(item.expr->v).name;
  } else {
    throw sql_error::expected("AS alias (required for aggregate/complex expressions)", p.peek().debug_fmt());
  }
  return item;
}

// True means ascending, which is also the answer when neither keyword follows and nothing is
// consumed.
bool parse_sort_direction(Parser& p) {
  if (p.eat_keyword(Keyword::Asc)) return true;
  return !p.eat_keyword(Keyword::Desc);
}

bool is_score_function(std::string_view upper) {
  return upper == "BM25" || upper == "BM25_NORM" || upper == "VECTOR_L2" || upper == "VECTOR_L1" ||
         upper == "VECTOR_DOT" || upper == "VECTOR_COSINE" || upper == "ST_DISTANCE" || upper == "SEARCH_SCORE";
}

}  // namespace

bool peek_is_match_filter_fn(const Parser& p) {
  if (!p.at(TokenKind::Ident)) return false;
  const std::string upper = upper_ascii(p.peek().text);
  return upper == "BM25" || upper == "ST_DWITHIN";
}

// Expects the caller to have checked the name with peek_is_match_filter_fn: whatever is not
// ST_DWITHIN is read as BM25. The distance form ends at its closing parenthesis, whereas the text
// form goes on with a comparison, as in BM25(body, 'rust') >= 1.5.
MatchFilter parse_match_filter(Parser& p) {
  const std::string upper = upper_ascii(p.expect_ident());
  p.expect_lparen();
  std::string field = parse_column_name(p);
  p.expect_comma();
  if (upper == "ST_DWITHIN") {
    auto [x, y] = parse_point(p);
    p.expect_comma();
    const double radius = parse_number(p);
    p.expect_rparen();
    return MatchFilter{MatchFilter::StDWithin{y, x, radius}};
  }
  std::string query = parse_string_literal(p);
  p.expect_rparen();
  const CondOp op = parse_cond_op(p);
  const double threshold = parse_number(p);
  return MatchFilter{MatchFilter::Bm25{std::move(field), std::move(query), op, threshold}};
}

// Reads the parenthesised start of a stage. A string or a string parameter names a node and leaves
// var unset; a bare name gives a node; a name with a label gives a collection, narrowed by
// optional conditions.
StageStart parse_stage_start(Parser& p) {
  StageStart stage;
  p.expect_lparen();
  if (p.at(TokenKind::Param)) {
    const std::uint64_t n = p.peek().param;
    const json::Value& value = p.param(n);
    if (!value.is_string()) throw sql_error::param_type(n, "string");
    stage.start = node_start(value.as_string());
    p.advance();
    p.expect_rparen();
    return stage;
  }
  if (p.at(TokenKind::Str)) {
    stage.start = node_start(p.advance().text);
    p.expect_rparen();
    return stage;
  }
  stage.var = p.expect_ident();
  if (!p.eat(TokenKind::Colon)) {
    p.expect_rparen();
    // With no label the name does double duty: (alice) starts at the node whose slug is alice and
    // also binds the variable alice.
    stage.start = node_start(*stage.var);
    return stage;
  }
  stage.label = p.expect_ident();
  if (p.eat_keyword(Keyword::Where)) {
    do {
      // Fields are written without a variable here, since each condition is tied to the stage's
      // own one.
      std::string field = p.expect_ident();
      const CondOp op = parse_cond_op(p);
      stage.conds.push_back(MatchCond{*stage.var, std::move(field), parse_inline_value(p), op});
    } while (p.eat_keyword(Keyword::And));
  }
  p.expect_rparen();
  stage.start = StartSet{StartSet::Kind::Collection, seahash(*stage.label)};
  return stage;
}

// Rewrites an inclusive range as two conditions: n.age BETWEEN 18 AND 30 gives age >= 18 and age
// <= 30. It takes the AND between the bounds itself, so the caller's loop does not mistake it for
// the next condition. On false, nothing is consumed and var and field are intact; on true they
// have been moved from.
bool parse_between_conds(Parser& p, std::string& var, std::string& field, std::vector<MatchCond>& out) {
  if (!p.eat_keyword(Keyword::Between)) return false;
  json::Value lo = parse_compared_value(p);
  p.expect_keyword(Keyword::And, "AND");
  json::Value hi = parse_compared_value(p);
  out.push_back(MatchCond{var, field, std::move(lo), CondOp::Gte});
  out.push_back(MatchCond{std::move(var), std::move(field), std::move(hi), CondOp::Lte});
  return true;
}

// Gives the slug only for a string equality on _key of the stage's variable, and only when the
// stage has no label. A null value pointer, which the caller passes for a comparison with a
// carried name, gives no slug.
std::optional<std::string> start_slug_named(const std::optional<std::string>& start_var,
                                            const std::optional<std::string>& label, std::string_view var,
                                            std::string_view field, CondOp op, const json::Value* value) {
  if (label || !start_var || var != *start_var || field != "_key" || op != CondOp::Eq || value == nullptr ||
      !value->is_string()) {
    return std::nullopt;
  }
  return value->as_string();
}

// Besides returning the conditions, it may replace start: for an unlabelled variable b, b._key =
// 'x' becomes a start at node x and is left out of the list.
std::vector<MatchCond> parse_stage_where(Parser& p, const std::optional<std::string>& var,
                                         const std::optional<std::string>& label, StartSet& start) {
  std::vector<MatchCond> conds;
  if (!p.eat_keyword(Keyword::Where)) return conds;
  do {
    std::string v = p.expect_ident();
    p.expect_dot();
    std::string field = p.expect_ident();
    // In a do-while loop, continue jumps to the loop condition, so a following AND is still looked
    // for after a BETWEEN.
    if (parse_between_conds(p, v, field, conds)) continue;
    const CondOp op = parse_cond_op(p);
    std::variant<json::Value, CondRef> value;
    if (p.at(TokenKind::Ident)) {
      value = CondRef{p.advance().text};
    } else {
      value = parse_compared_value(p);
    }
    if (std::optional<std::string> slug =
            start_slug_named(var, label, v, field, op, std::get_if<json::Value>(&value))) {
      start = node_start(*slug);
      continue;
    }
    conds.push_back(MatchCond{std::move(v), std::move(field), std::move(value), op});
  } while (p.eat_keyword(Keyword::And));
  return conds;
}

std::vector<WithItem> parse_with_items(Parser& p) {
  std::vector<WithItem> items;
  items.push_back(parse_with_item(p));
  while (p.eat(TokenKind::Comma)) items.push_back(parse_with_item(p));
  return items;
}

MatchOrder parse_match_order_by(Parser& p) {
  MatchOrder order;
  if (!p.eat_keyword(Keyword::Order)) return order;
  p.expect_keyword(Keyword::By, "BY");
  // A score function name, in any letter case, wins over a column of the same name; the token is
  // only peeked at, so parse_score_sum starts from the name.
  if (p.at(TokenKind::Ident) && is_score_function(upper_ascii(p.peek().text))) {
    // Parsed in its own statement because the direction follows the expression in the text, and
    // C++ does not fix the order in which function arguments are evaluated.
    ScoreExpr expr = parse_score_sum(p);
    order.score.emplace(std::move(expr), parse_sort_direction(p));
    return order;
  }
  std::string column = p.expect_ident();
  if (p.eat(TokenKind::Dot)) column += "." + p.expect_ident();
  order.column.emplace(std::move(column), parse_sort_direction(p));
  return order;
}

}  // namespace varnoke::sql
