/*
 * Reads one item of a SELECT list and flattens computed columns into encoded names, while ranking
 * calls become ScoreExpr values. parse_projection_item looks at the leading tokens and chooses
 * between CASE, a score call, a column function and a plain or dotted field. The column routes
 * meet in with_alias, which wraps the name if AS follows; score calls handle their alias
 * separately in score_item. The CASE and comparison readers are also offered to other parsers
 * through the header.
 */
#include "sql/projection.h"

#include <cmath>
#include <limits>
#include <optional>

#include "plan/plan_json.h"
#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/score.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

// An encoded column name and whether AS may follow it.
struct NamedColumn {
  std::string name;
  bool alias_allowed;
};

// These names must match the ones score_function in score.cpp recognises. A name listed here but
// unknown there would be read by parse_score_sum as a field reference, not as a call.
bool is_score_function(std::string_view upper) {
  return upper == "BM25" || upper == "BM25_NORM" || upper == "VECTOR_COSINE" || upper == "VECTOR_L2" ||
         upper == "VECTOR_DOT" || upper == "VECTOR_L1" || upper == "ST_DISTANCE" || upper == "SEARCH_SCORE";
}

bool is_one_of(std::string_view upper, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (upper == n) return true;
  }
  return false;
}

std::uint64_t saturating_count(double x) {
  // The bound is 2^64, because the largest 64-bit count has no exact double and would round up to
  // it. Smaller values truncate, so 3.9 gives 3. NaN and negatives must be ruled out by the
  // caller, as the cast is undefined for them.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::string substring_column(Parser& p) {
  std::string column = p.expect_ident();
  p.expect_comma();
  double start = parse_number(p);
  p.expect_comma();
  double length = parse_number(p);
  // These checks are what make the casts in saturating_count defined. Start has no upper bound
  // beyond being finite, so a huge one saturates; length stops at 100000000.
  bool valid = std::isfinite(start) && start >= 0.0 && std::isfinite(length) && length >= 0.0 && length <= 100000000.0;
  if (!valid) throw sql_error::invalid_value("SUBSTRING start/length must be finite, non-negative, and bounded");
  // `SUBSTRING(name, 1, 3.9)` becomes "__FUNC__SUBSTRING__name__1_3".
  return "__FUNC__SUBSTRING__" + column + "__" + std::to_string(saturating_count(start)) + "_" +
         std::to_string(saturating_count(length));
}

std::string aggregate_column(Parser& p, const std::string& upper) {
  // The star is accepted for COUNT alone; `SUM(*)` falls through to the last line and fails for
  // want of a column name. `COUNT(DISTINCT city)` gets its own tag and becomes
  // "__AGG__COUNTD__city".
  if (upper == "COUNT" && p.eat(TokenKind::Star)) return "__AGG__COUNT__*";
  if (upper == "COUNT" && p.eat_keyword(Keyword::Distinct)) return "__AGG__COUNTD__" + p.expect_ident();
  return "__AGG__" + upper + "__" + p.expect_ident();
}

// The function form named `upper`, its "(" consumed; nothing when the name is not a column
// function.
std::optional<NamedColumn> function_column(Parser& p, const std::string& upper) {
  // The branches read the arguments but leave the closing parenthesis to parse_projection_item.
  // When no branch matches, nothing has been consumed and the empty result lets the caller report
  // the name.
  std::optional<NamedColumn> out;
  if (upper == "ST_CENTROID") {
    out = NamedColumn{"__ST_Centroid__" + p.expect_ident(), true};
  } else if (upper == "ST_ASGEOJSON") {
    out = NamedColumn{"__ST_AsGeoJSON__" + p.expect_ident(), true};
  } else if (is_one_of(upper, {"LEN", "TRIM", "LOWER", "UPPER", "LTRIM", "RTRIM", "LENGTH"})) {
    out = NamedColumn{"__FUNC__" + upper + "__" + p.expect_ident(), false};
  } else if (upper == "NOW") {
    out = NamedColumn{"__FUNC__NOW__", true};
  } else if (is_one_of(upper, {"DAY", "DOW", "YEAR", "HOUR", "MONTH", "MINUTE", "SECOND", "QUARTER", "AGE_DAYS",
                               "AGE_HOURS", "JSON_ARRAY_LENGTH"})) {
    out = NamedColumn{"__FUNC__" + upper + "__" + p.expect_ident(), true};
  } else if (is_one_of(upper, {"SUM", "AVG", "MIN", "MAX", "COUNT"})) {
    out = NamedColumn{aggregate_column(p, upper), true};
  } else if (upper == "CONCAT") {
    std::string column = p.expect_ident();
    p.expect_comma();
    std::string text = parse_encoded_argument(p, "CONCAT");
    out = NamedColumn{"__FUNC__CONCAT__" + column + "__" + text, false};
  } else if (upper == "UUIDV4") {
    out = NamedColumn{"__FUNC__UUIDV4__", false};
  } else if (upper == "UUIDV5") {
    std::string ns = parse_encoded_argument(p, "UUIDV5");
    p.expect_comma();
    std::string name = parse_encoded_argument(p, "UUIDV5");
    out = NamedColumn{"__FUNC__UUIDV5__" + ns + "__" + name, false};
  } else if (upper == "REPLACE") {
    std::string column = p.expect_ident();
    p.expect_comma();
    std::string from = parse_encoded_argument(p, "REPLACE");
    p.expect_comma();
    std::string to = parse_encoded_argument(p, "REPLACE");
    out = NamedColumn{"__FUNC__REPLACE__" + column + "__" + from + "__" + to, false};
  } else if (upper == "SUBSTRING") {
    out = NamedColumn{substring_column(p), false};
  } else if (upper == "DATE_TRUNC") {
    std::string unit = parse_encoded_argument(p, "DATE_TRUNC");
    p.expect_comma();
    out = NamedColumn{"__FUNC__DATE_TRUNC__" + unit + "__" + p.expect_ident(), true};
  }
  return out;
}

ProjectionItem with_alias(Parser& p, NamedColumn column) {
  // `COUNT(*) AS n` becomes "__AS__n", the byte 1, then "__AGG__COUNT__*"; the separator byte
  // marks where the alias ends. For a column that takes no alias, AS stays unread and the caller
  // meets it.
  if (column.alias_allowed && p.eat_keyword(Keyword::As)) {
    std::string alias = p.expect_ident();
    return {ProjectionItem::Column{"__AS__" + alias + '\x01' + column.name}};
  }
  return {ProjectionItem::Column{std::move(column.name)}};
}

// The cursor stands on the function name of a score expression.
ProjectionItem score_item(Parser& p) {
  ScoreExpr expr = parse_score_sum(p);
  if (p.eat_keyword(Keyword::As)) return {ProjectionItem::Scored{std::move(expr), p.expect_ident()}};
  // The alias may be left out just when the whole expression is a single BM25 call. `BM25(body,
  // 'x') * 2` has a product at its root, so it needs AS.
  if (auto* bm25 = std::get_if<ScoreExpr::Bm25>(&expr.v)) {
    return {ProjectionItem::Bm25Column{std::move(bm25->field), std::move(bm25->query)}};
  }
  throw sql_error::invalid_value("score expression in SELECT requires AS alias");
}

NamedColumn case_column(Parser& p) {
  PlainCase plain = parse_plain_case(p, false);
  // parse_plain_case accepts `CASE END` and `CASE ELSE 1 END` and returns no branches; the demand
  // for at least one WHEN is made here.
  if (plain.branches.empty()) throw sql_error::invalid_value("CASE requires at least one WHEN branch");
  std::string name = "__CASE__";
  serialize_plain_case(plain, name);
  return NamedColumn{std::move(name), true};
}

}  // namespace

PlainCase parse_plain_case(Parser& p, bool qualified) {
  // Skips CASE without checking it, so the cursor must already stand on that keyword.
  p.advance();
  PlainCase plain;
  for (;;) {
    if (p.eat_keyword(Keyword::When)) {
      CaseCond cond;
      // With `qualified`, `WHEN a.age > 30` fills var with "a" and field with "age"; otherwise var
      // keeps its default.
      if (qualified) {
        cond.var = p.expect_ident();
        p.expect_dot();
      }
      cond.field = p.expect_ident();
      cond.op = parse_cond_op(p);
      cond.val = parse_compared_value(p);
      p.expect_keyword(Keyword::Then, "THEN");
      json::Value result = parse_value(p);
      plain.branches.emplace_back(std::move(cond), std::move(result));
    } else if (p.eat_keyword(Keyword::Else)) {
      plain.else_val = parse_value(p);
    } else {
      break;
    }
  }
  p.expect_keyword(Keyword::End, "END");
  return plain;
}

ProjectionItem parse_projection_item(Parser& p) {
  if (p.at_keyword(Keyword::Case)) return with_alias(p, case_column(p));
  // A qualifier is dropped after looking three tokens ahead, so `t.price` continues as `price`.
  // The name after the dot may also be a quoted string. Both tokens are skipped before the name is
  // read, so a qualified function name takes the same route as a bare one.
  if (p.at(TokenKind::Ident) && p.peek_next().is(TokenKind::Dot) &&
      (p.peek_ahead(2).is(TokenKind::Ident) || p.peek_ahead(2).is(TokenKind::Str))) {
    p.advance();
    p.advance();
  }
  std::string name = p.expect_ident();
  if (p.at(TokenKind::LParen)) {
    std::string upper = to_upper_unicode(name);
    if (is_score_function(upper)) {
      // parse_score_sum expects to read the function name itself, so the cursor goes back by the
      // one token just consumed. This also lets the expression continue after the call, as in
      // `BM25(body, 'x') * 2 AS s`.
      p.step_back();
      return score_item(p);
    }
    p.advance();
    if (auto column = function_column(p, upper)) {
      p.expect_rparen();
      return with_alias(p, std::move(*column));
    }
    throw sql_error::unknown_function(name);
  }
  return with_alias(p, NamedColumn{parse_json_path(p, std::move(name)), true});
}

CondOp parse_cond_op(Parser& p) {
  const Token& token = p.peek();
  std::optional<CondOp> op;
  switch (token.kind) {
    case TokenKind::Eq: op = CondOp::Eq; break;
    case TokenKind::Neq: op = CondOp::Neq; break;
    case TokenKind::Lt: op = CondOp::Lt; break;
    case TokenKind::Gt: op = CondOp::Gt; break;
    case TokenKind::Lte: op = CondOp::Lte; break;
    case TokenKind::Gte: op = CondOp::Gte; break;
    case TokenKind::Kw:
      if (token.keyword == Keyword::ILike) op = CondOp::ILike;
      break;
    default: break;
  }
  // A keyword other than ILIKE leaves op empty just like an unrelated token. Throwing before the
  // advance keeps the cursor on the offending token.
  if (!op) throw sql_error::expected("comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)", token.debug_fmt());
  p.advance();
  return *op;
}

}  // namespace varnoke::sql
