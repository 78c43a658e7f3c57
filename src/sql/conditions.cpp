/*
 * Parses the conditions of WHERE and HAVING by recursive descent and turns the result into
 * pipeline steps. parse_where_conditions splits on OR, parse_and_conditions on AND, and
 * parse_condition handles parentheses and NOT or passes a name to named_condition, which settles
 * what the name means before parse_comparison reads the operator. Function calls on the left side
 * travel as specially prefixed column names, so one comparison path serves them and plain columns.
 * Compilation is a second pass that consumes the parsed list and keeps its order. Conditions
 * needing an index are refused while NOT and OR are being built, so later code finds them only at
 * the top level.
 */
#include "sql/conditions.h"

#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/predicates.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

constexpr std::string_view kComparisonExpected =
    "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";

// The function name of a condition only an index can answer, or empty.
std::string_view index_predicate_name(const WhereCond& cond) {
  // The visitor compares exact types, so a new index-only step has to be added here; otherwise it
  // gets the empty name and passes both refusal checks.
  return std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Step::StDWithin>) return "ST_DWITHIN";
        else if constexpr (std::is_same_v<T, Step::StContainsPoint> || std::is_same_v<T, Step::StContains>)
          return "ST_CONTAINS";
        else if constexpr (std::is_same_v<T, Step::StWithin>) return "ST_WITHIN";
        else if constexpr (std::is_same_v<T, Step::StIntersects>) return "ST_INTERSECTS";
        else if constexpr (std::is_same_v<T, Step::StDistance>) return "ST_DISTANCE";
        else if constexpr (std::is_same_v<T, Step::StLength>) return "ST_LENGTH";
        else if constexpr (std::is_same_v<T, Step::StPerimeter>) return "ST_PERIMETER";
        else if constexpr (std::is_same_v<T, Step::StArea>) return "ST_AREA";
        else if constexpr (std::is_same_v<T, Step::Bm25Filter>) return "BM25";
        else if constexpr (std::is_same_v<T, Step::VectorNear>) return "VECTOR_NEAR";
        else if constexpr (std::is_same_v<T, Step::SearchFilter>) return "SEARCH";
        else return {};
      },
      cond.v);
}

// The per-node tests behind NOT and OR cannot answer index predicates; refuse them there rather
// than let them count as satisfied. Nested NOT and OR were checked when they were built.
void refuse_nested_index_predicate(const WhereCond& cond) {
  std::string_view name = index_predicate_name(cond);
  if (!name.empty()) {
    throw sql_error::invalid_value(std::string(name) + " cannot be used inside NOT, OR or a parenthesised group");
  }
}

WhereCond make_or(std::vector<WhereList> groups) {
  for (const auto& group : groups) {
    // Each group is checked before it is wrapped, because index_predicate_name does not look
    // inside an Or afterwards.
    for (const auto& cond : group) refuse_nested_index_predicate(cond);
  }
  return WhereCond::Or{std::move(groups)};
}

WhereOp comparison_op(TokenKind kind) {
  switch (kind) {
    case TokenKind::Eq: return WhereOp::Eq;
    case TokenKind::Neq: return WhereOp::Neq;
    case TokenKind::Gt: return WhereOp::Gt;
    case TokenKind::Lt: return WhereOp::Lt;
    case TokenKind::Gte: return WhereOp::Gte;
    // Callers pass only the six kinds accepted by is_comparison_token, so what remains here is
    // Lte.
    default: return WhereOp::Lte;
  }
}

bool is_comparison_token(TokenKind kind) {
  return kind == TokenKind::Eq || kind == TokenKind::Neq || kind == TokenKind::Gt || kind == TokenKind::Lt ||
         kind == TokenKind::Gte || kind == TokenKind::Lte;
}

std::string_view op_text(WhereOp op) {
  switch (op) {
    case WhereOp::Gt: return ">";
    case WhereOp::Lt: return "<";
    case WhereOp::Gte: return ">=";
    case WhereOp::Lte: return "<=";
    // make_compare asks for this text only for the four ordering operators, so the default does
    // not reach a message.
    default: return "=";
  }
}

// An ordering comparison compiles to a numeric bound; anything but a number would silently
// become 0.
WhereCond make_compare(std::string column, json::Value value, WhereOp op) {
  // Equality and inequality accept a value of any JSON type; price > 'abc' is refused here, while
  // price != 'abc' goes through.
  bool ordering = op != WhereOp::Eq && op != WhereOp::Neq;
  if (ordering && !value.is_number()) {
    throw sql_error::invalid_value(std::string(op_text(op)) + " needs a number, got " + json::to_string(value));
  }
  return WhereCond::Compare{std::move(column), std::move(value), op};
}

std::vector<json::Value> in_list(Parser& p) {
  p.expect_lparen();
  std::vector<json::Value> values;
  // One value is read before any comma is looked for, so the list has at least one element.
  values.push_back(parse_compared_value(p));
  while (p.eat(TokenKind::Comma)) values.push_back(parse_compared_value(p));
  if (values.size() > kMaxInListValues) throw sql_error::invalid_value("IN list too large (> 1000000)");
  p.expect_rparen();
  return values;
}

std::vector<json::Value> elements_of(json::Value value) {
  // An array is spread into its elements, and an empty one gives an empty list; a scalar 7 becomes
  // the one-element list holding 7.
  if (value.is_array()) return std::move(value.as_array());
  std::vector<json::Value> one;
  one.push_back(std::move(value));
  return one;
}

// A $n (its array's elements, or the value alone), or a bracketed list of values `read` reads;
// nullopt otherwise.
std::optional<std::vector<json::Value>> array_operand(Parser& p, json::Value (*read)(Parser&)) {
  // advance() hands back the parameter token, whose number selects the bound value.
  if (p.at(TokenKind::Param)) return elements_of(p.param(p.advance().param));
  if (!p.eat(TokenKind::LBracket)) return std::nullopt;
  std::vector<json::Value> values;
  for (;;) {
    // Commas are skipped wherever they stand, so [1, 2,] reads like [1, 2]. A bare [] returns an
    // empty list, which callers must tell apart from nullopt.
    if (p.eat(TokenKind::Comma)) continue;
    if (p.eat(TokenKind::RBracket)) return values;
    values.push_back(read(p));
  }
}

// Reads the operand of = ANY(...), with ANY already consumed. A parameter bound to [3, 5] gives
// WhereIn with two values, and an empty array gives WhereIn with none.
WhereCond any_list(Parser& p, std::string column) {
  p.expect_lparen();
  std::vector<json::Value> values;
  if (auto listed = array_operand(p, parse_compared_value)) {
    values = std::move(*listed);
  } else {
    values = elements_of(parse_compared_value(p));
  }
  p.expect_rparen();
  // A single value becomes plain equality, so = ANY([3]) builds the same condition as = 3.
  if (values.size() == 1) return WhereCond::Compare{std::move(column), std::move(values.front()), WhereOp::Eq};
  return Step::WhereIn{std::move(column), std::move(values)};
}

WhereCond is_null(Parser& p, std::string column) {
  // IS has already been consumed by the caller; IS NOT NULL is the same step with the flag set,
  // not a Not wrapped around it.
  bool negated = p.eat_keyword(Keyword::Not);
  p.expect_keyword(Keyword::Null, "NULL");
  return Step::WhereIsNull{std::move(column), negated};
}

// SUM, AVG, MIN, MAX or COUNT with its "(" current; the operator and value follow.
WhereCond aggregate_comparison(Parser& p, const std::string& upper) {
  p.advance();
  std::string name = upper;
  std::string argument;
  // The star is accepted for COUNT alone; the other aggregates go on to require a name.
  if (upper == "COUNT" && p.eat(TokenKind::Star)) {
    argument = "*";
  } else {
    if (upper == "COUNT" && p.eat_keyword(Keyword::Distinct)) name = "COUNTD";
    argument = p.expect_ident();
  }
  p.expect_rparen();
  if (!is_comparison_token(p.peek().kind)) {
    throw sql_error::expected("comparison operator after aggregate function", p.peek().debug_fmt());
  }
  WhereOp op = comparison_op(p.advance().kind);
  // The call is folded into the column name: COUNT(*) > 5 compares "__AGG__COUNT__*" and
  // COUNT(DISTINCT city) > 5 compares "__AGG__COUNTD__city". Whatever evaluates the condition must
  // split the name in the same form.
  return make_compare("__AGG__" + name + "__" + argument, parse_compared_value(p), op);
}

bool is_aggregate_name(std::string_view upper) {
  return upper == "SUM" || upper == "AVG" || upper == "MIN" || upper == "MAX" || upper == "COUNT";
}

bool is_date_part_name(std::string_view upper) {
  return upper == "DAY" || upper == "DOW" || upper == "YEAR" || upper == "HOUR" || upper == "MONTH" ||
         upper == "MINUTE" || upper == "SECOND" || upper == "QUARTER";
}

// A name read as an identifier, with whatever follows it.
WhereCond named_condition(Parser& p, std::string name) {
  if (p.eat_keyword(Keyword::Is)) return is_null(p, std::move(name));
  std::string upper = to_upper_unicode(name);
  // An aggregate or date name counts as a function only with "(" after it, so a column called year
  // or count can still be compared.
  bool call = p.at(TokenKind::LParen);
  if (call && is_aggregate_name(upper)) return aggregate_comparison(p, upper);
  if (call && is_date_part_name(upper)) {
    p.advance();
    std::string argument = p.expect_ident();
    p.expect_rparen();
    // YEAR(born) = 1990 continues as a comparison of the column "__FUNC__YEAR__born"; the argument
    // keeps its spelling while the function name is upper-cased.
    return parse_comparison(p, "__FUNC__" + upper + "__" + argument);
  }
  if (call && upper == "DATE_TRUNC") {
    p.advance();
    std::string unit = parse_encoded_argument(p, "DATE_TRUNC");
    p.expect_comma();
    std::string argument = p.expect_ident();
    p.expect_rparen();
    return parse_comparison(p, "__FUNC__DATE_TRUNC__" + unit + "__" + argument);
  }
  if (is_predicate_function(upper)) return parse_predicate_function(p, upper);
  // The path is read before the operator, so parse_comparison receives one finished column name.
  return parse_comparison(p, parse_json_path(p, std::move(name)));
}

}  // namespace

WhereList parse_where_conditions(Parser& p) {
  WhereList first = parse_and_conditions(p);
  // Without OR the conditions stay a flat list, which is what allows index predicates among them.
  if (!p.at_keyword(Keyword::Or)) return first;
  std::vector<WhereList> groups;
  groups.push_back(std::move(first));
  while (p.eat_keyword(Keyword::Or)) groups.push_back(parse_and_conditions(p));
  WhereList out;
  out.push_back(make_or(std::move(groups)));
  return out;
}

WhereList parse_and_conditions(Parser& p) {
  WhereList out;
  // AND binds tighter than OR because this loop stops at OR: a = 1 OR b = 2 AND c = 3 yields the
  // groups {a} and {b, c}.
  out.push_back(parse_condition(p));
  while (p.eat_keyword(Keyword::And)) out.push_back(parse_condition(p));
  return out;
}

WhereCond parse_condition(Parser& p) {
  if (p.at(TokenKind::LParen)) {
    // The guard lives until this branch returns, so it spans the whole recursive read of the inner
    // conditions.
    Parser::Nesting nesting(p);
    p.advance();
    WhereList inner = parse_where_conditions(p);
    p.expect_rparen();
    // A lone condition loses its parentheses, so (a = 1) equals a = 1, an inner OR is not wrapped
    // twice, and a single index predicate in parentheses remains usable.
    if (inner.size() == 1) return std::move(inner.front());
    // Several ANDed conditions must be returned as one, so (a = 1 AND b = 2) becomes an Or with a
    // single group of two.
    std::vector<WhereList> groups;
    groups.push_back(std::move(inner));
    return make_or(std::move(groups));
  }
  if (p.at_keyword(Keyword::Not)) {
    Parser::Nesting nesting(p);
    p.advance();
    // NOT takes exactly one condition: NOT a = 1 AND b = 2 negates only the first comparison.
    WhereCond inner = parse_condition(p);
    refuse_nested_index_predicate(inner);
    return WhereCond::Not{std::move(inner)};
  }
  return named_condition(p, p.expect_ident());
}

WhereCond parse_comparison(Parser& p, std::string column) {
  const Token& token = p.peek();
  switch (token.kind) {
    case TokenKind::Eq:
      p.advance();
      // ANY is recognised after = only; the other operators go straight to reading a value.
      if (p.eat_keyword(Keyword::Any)) return any_list(p, std::move(column));
      return WhereCond::Compare{std::move(column), parse_compared_value(p), WhereOp::Eq};
    case TokenKind::Neq:
    case TokenKind::Gt:
    case TokenKind::Lt:
    case TokenKind::Gte:
    case TokenKind::Lte: {
      WhereOp op = comparison_op(p.advance().kind);
      return make_compare(std::move(column), parse_compared_value(p), op);
    }
    case TokenKind::ArrayContains: {
      p.advance();
      // Containment is structural (1 is not 1.0): a number keeps the form it is stored with.
      auto values = array_operand(p, parse_value);
      // With neither a parameter nor a bracketed list, one plain value is the whole operand.
      if (!values) values = std::vector<json::Value>{parse_value(p)};
      return Step::ArrayContains{std::move(column), std::move(*values)};
    }
    case TokenKind::Eof: throw sql_error::unexpected_eof("comparison operator");
    case TokenKind::Kw: break;
    default: throw sql_error::expected(kComparisonExpected, token.debug_fmt());
  }
  switch (token.keyword) {
    case Keyword::Between: {
      p.advance();
      const ExactNumber lo = parse_compared_number(p);
      // This AND belongs to BETWEEN and is consumed here, so a BETWEEN 1 AND 5 AND b = 2 gives two
      // conditions. The bounds are kept as written, without swapping or an order check.
      p.expect_keyword(Keyword::And, "AND");
      const ExactNumber hi = parse_compared_number(p);
      return Step::WhereBetween{std::move(column), lo, hi};
    }
    case Keyword::In: p.advance(); return Step::WhereIn{std::move(column), in_list(p)};
    case Keyword::Not:
      p.advance();
      p.expect_keyword(Keyword::In, "IN");
      // NOT IN has no step of its own; it is the IN step inside a Not.
      return WhereCond::Not{WhereCond(Step::WhereIn{std::move(column), in_list(p)})};
    case Keyword::Like:
    case Keyword::ILike: {
      // LIKE and ILIKE share one step and differ only in this flag, taken from the consumed
      // keyword.
      bool insensitive = p.advance().keyword == Keyword::ILike;
      return Step::Like{std::move(column), parse_string_literal(p), insensitive};
    }
    case Keyword::Is: p.advance(); return is_null(p, std::move(column));
    default: throw sql_error::expected(kComparisonExpected, token.debug_fmt());
  }
}

void refuse_index_predicates(const WhereList& conditions, std::string_view clause) {
  // Looking at the top level is enough, since conditions inside NOT and OR were checked when they
  // were built.
  for (const auto& cond : conditions) {
    std::string_view name = index_predicate_name(cond);
    if (!name.empty()) throw sql_error::invalid_value(std::string(name) + " cannot be used in " + std::string(clause));
  }
}

Step compile_condition(WhereCond cond) {
  return std::visit(
      [](auto&& c) -> Step {
        using T = std::decay_t<decltype(c)>;
        // For the ordering operators make_compare has admitted only numbers, which is what the
        // ExactNumber conversions below rely on.
        if constexpr (std::is_same_v<T, WhereCond::Compare>) {
          switch (c.op) {
            case WhereOp::Eq: return Step::WhereEq{std::move(c.column), std::move(c.value)};
            case WhereOp::Neq: return Step::WhereNeq{std::move(c.column), std::move(c.value)};
            case WhereOp::Gt: return Step::WhereGt{std::move(c.column), ExactNumber::of(c.value)};
            case WhereOp::Lt: return Step::WhereLt{std::move(c.column), ExactNumber::of(c.value)};
            case WhereOp::Gte: return Step::WhereGte{std::move(c.column), ExactNumber::of(c.value)};
            case WhereOp::Lte: return Step::WhereLte{std::move(c.column), ExactNumber::of(c.value)};
          }
          // The switch returns for all six operators; this line covers a value outside the
          // enumeration.
          return Step::WhereEq{std::move(c.column), std::move(c.value)};
        } else if constexpr (std::is_same_v<T, WhereCond::Not>) {
          return Step::WhereNot{compile_condition(std::move(*c.cond))};
        } else if constexpr (std::is_same_v<T, WhereCond::Or>) {
          std::vector<StepList> branches;
          // Each group turns into one branch, so the single-group Or made from a parenthesised AND
          // list becomes a WhereOr with one branch.
          branches.reserve(c.groups.size());
          for (auto& group : c.groups) branches.push_back(compile_conditions(std::move(group)));
          return Step::WhereOr{std::move(branches)};
        } else {
          // The remaining alternatives are already steps and are moved out as they are. A new
          // condition type that is not a step stops the build here until it gets its own branch.
          static_assert(is_alternative_of<T, Step::Variant>::value);
          return std::move(c);
        }
      },
      std::move(cond.v));
}

StepList compile_conditions(WhereList conds) {
  StepList out;
  out.reserve(conds.size());
  for (auto& cond : conds) out.push_back(compile_condition(std::move(cond)));
  return out;
}

}  // namespace varnoke::sql
