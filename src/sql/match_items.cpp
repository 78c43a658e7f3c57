// SELECT items of MATCH queries: properties, aggregates, path and time functions, CASE and string
// expressions, each with its output name.
#include <string>

#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/match_parse.h"
#include "sql/projection.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

using K = ReturnExpr::Kind;

constexpr std::string_view kItemExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, AGE_HOURS, "
    "JSON_ARRAY_LENGTH)";

// Gives function names one spelling for comparison, so path_sum matches PATH_SUM. Bytes outside
// a-z stay as they are, including those of multi-byte letters.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Declared ahead because factor and expression need each other: the factor passes this function on
// for nested expressions.
ArithExpr parse_agg_arg_expr(Parser& p);

ArithExpr parse_agg_arg_factor(Parser& p) {
  return parse_arith_factor(
      p,
      [](std::string var) -> ArithExpr {
        // The field "*" stands for a variable without a named field, the same form
        // parse_variable_form gives a bare variable.
        return ArithExpr::Prop{std::move(var), "*"};
      },
      parse_agg_arg_expr, "number, var.field, or (expr)");
}

ArithExpr parse_agg_arg_expr(Parser& p) {
  ArithExpr expr = parse_agg_arg_factor(p);
  while (true) {
    // Folds to the left while reading: the expression so far becomes the left side of the next
    // operator, so a - b - c builds Sub{Sub{a, b}, c}. The first token that is not an operator
    // stays for the caller.
    const TokenKind kind = p.peek().kind;
    if (kind != TokenKind::Star && kind != TokenKind::Plus && kind != TokenKind::Dash && kind != TokenKind::Slash) {
      return expr;
    }
    p.advance();
    ArithExpr right = parse_agg_arg_factor(p);
    switch (kind) {
      case TokenKind::Star: expr = ArithExpr::Mul{std::move(expr), std::move(right)}; break;
      case TokenKind::Plus: expr = ArithExpr::Add{std::move(expr), std::move(right)}; break;
      case TokenKind::Dash: expr = ArithExpr::Sub{std::move(expr), std::move(right)}; break;
      default: expr = ArithExpr::Div{std::move(expr), std::move(right)}; break;
    }
  }
}

// Keep in step with parse_str_function, whose last branch treats every name other than the first
// three as CONCAT_WS. A name added here needs its own branch there.
bool is_str_function(std::string_view upper) {
  return upper == "LOWER" || upper == "CONCAT" || upper == "COALESCE" || upper == "CONCAT_WS";
}

StrExpr parse_str_function(Parser& p, std::string_view upper);

StrExpr parse_str_operand(Parser& p) {
  // Calls nested in one another, as in lower(concat(…)), pass through here at each level, so one
  // Nesting object is alive per open level.
  Parser::Nesting nesting(p);
  const Token& token = p.peek();
  if (token.is(TokenKind::Ident)) {
    std::string name = p.advance().text;
    const std::string upper = upper_ascii(name);
    // A function name counts as one only before a parenthesis: as an operand, `lower.x` is the
    // field x of a variable called lower.
    if (p.at(TokenKind::LParen) && is_str_function(upper)) return parse_str_function(p, upper);
    if (p.eat(TokenKind::Dot)) return StrExpr::Prop{std::move(name), p.expect_ident()};
    throw sql_error::expected("var.field or a string function", name);
  }
  if (token.is(TokenKind::Str)) return StrExpr::Lit{p.advance().text};
  throw sql_error::expected("string expression (var.field, 'literal', concat_ws, lower, coalesce)", token.debug_fmt());
}

StrExpr parse_str_expr(Parser& p) {
  std::vector<StrExpr> parts;
  parts.push_back(parse_str_operand(p));
  while (p.eat(TokenKind::Concat)) parts.push_back(parse_str_operand(p));
  // A single operand comes back without a wrapper, while a || b || c becomes one flat Concat of
  // three parts.
  if (parts.size() == 1) return std::move(parts.front());
  return StrExpr::Concat{std::move(parts)};
}

std::vector<StrExpr> parse_str_list(Parser& p) {
  std::vector<StrExpr> parts;
  // The first element is required, so concat() and coalesce() without arguments throw.
  parts.push_back(parse_str_expr(p));
  while (p.eat(TokenKind::Comma)) parts.push_back(parse_str_expr(p));
  return parts;
}

StrExpr parse_str_function(Parser& p, std::string_view upper) {
  p.expect_lparen();
  std::optional<StrExpr> result;
  if (upper == "LOWER") {
    result = StrExpr::Lower{parse_str_expr(p)};
  } else if (upper == "CONCAT") {
    result = StrExpr::Concat{parse_str_list(p)};
  } else if (upper == "COALESCE") {
    result = StrExpr::Coalesce{parse_str_list(p)};
  } else {
    // The separator has to be a string literal or a $n bound to a string, not an expression. No
    // further argument is required, so the list of parts may be empty.
    StrExpr::ConcatWs ws{parse_string_literal(p), {}};
    while (p.eat(TokenKind::Comma)) ws.parts.push_back(parse_str_expr(p));
    result = std::move(ws);
  }
  p.expect_rparen();
  return std::move(*result);
}

// Sets only kind, var and field; callers add what their kind needs, such as arith, str, case_expr
// or selector.
ReturnExpr simple(K kind, std::string var = {}, std::string field = {}) {
  ReturnExpr e;
  e.kind = kind;
  e.var = std::move(var);
  e.field = std::move(field);
  return e;
}

std::pair<ReturnExpr, std::string> parse_count_item(Parser& p) {
  p.advance();
  p.expect_lparen();
  const bool distinct = p.eat_keyword(Keyword::Distinct);
  ReturnExpr e = simple(K::CountStar);
  if (!p.eat(TokenKind::Star)) {
    std::string var = p.expect_ident();
    std::string field = p.eat(TokenKind::Dot) ? p.expect_ident() : "*";
    // `count(DISTINCT p.city)` keeps the field, and `count(DISTINCT p)` uses "*" in its place.
    if (distinct) e = simple(K::CountDistinct, std::move(var), std::move(field));
  }
  p.expect_rparen();
  return {std::move(e), "count"};
}

std::pair<ReturnExpr, std::string> parse_case(Parser& p) {
  PlainCase plain = parse_plain_case(p, true);
  ReturnExpr e = simple(K::Case);
  e.case_expr = std::move(plain);
  return {std::move(e), "case"};
}

std::pair<ReturnExpr, std::string> parse_aggregate(Parser& p, K kind, std::string name) {
  p.advance();
  p.expect_lparen();
  ReturnExpr e = simple(kind);
  // The argument goes into arith as a whole expression, so var and field stay empty for these
  // kinds.
  e.arith = parse_agg_arg_expr(p);
  p.expect_rparen();
  return {std::move(e), std::move(name)};
}

// A function of the form name(var.field). The name must be in upper case, as the lookup compares
// it with folded text; the alias is the output name when no AS is given.
struct NamedFunction {
  std::string_view name;
  K kind;
  std::string_view alias;
};

// A PATH_ function needs only a row here. One without that prefix must also be listed in
// parse_identifier_item, or it never reaches this table.
constexpr NamedFunction kFunctions[] = {
    {"PATH_AVG", K::PathAvg, "path_avg"},
    {"PATH_SUM", K::PathSum, "path_sum"},
    {"PATH_MIN", K::PathMin, "path_min"},
    {"PATH_MAX", K::PathMax, "path_max"},
    {"PATH_PRODUCT", K::PathProduct, "path_product"},
    {"PATH_FIRST", K::PathFirst, "path_first"},
    {"PATH_LAST", K::PathLast, "path_last"},
    {"AGE_DAYS", K::AgeDays, "age_days"},
    {"AGE_HOURS", K::AgeHours, "age_hours"},
    {"JSON_ARRAY_LENGTH", K::JsonArrayLength, "json_array_length"},
};

std::pair<ReturnExpr, std::string> parse_function_form(Parser& p) {
  const std::string upper = upper_ascii(p.expect_ident());
  p.expect_lparen();
  std::string var = p.expect_ident();
  p.expect_dot();
  std::string field = p.expect_ident();
  p.expect_rparen();
  // The name is looked up after the whole form has been read, so an unknown PATH_ name with a
  // malformed argument fails on the argument first.
  for (const NamedFunction& f : kFunctions) {
    if (f.name == upper) return {simple(f.kind, std::move(var), std::move(field)), std::string(f.alias)};
  }
  throw sql_error::expected("known PATH_* or time function", upper);
}

std::pair<ReturnExpr, std::string> parse_variable_form(Parser& p) {
  std::string var = p.expect_ident();
  // Known functions have been taken by parse_identifier_item, so a name before a parenthesis here
  // is an unknown one.
  if (p.at(TokenKind::LParen)) throw sql_error::unknown_function(var);
  // `p` gives a Prop with the field "*" and `p.*` gives a Var; both are named p in the output.
  if (!p.eat(TokenKind::Dot)) return {simple(K::Prop, var, "*"), var};
  if (p.eat(TokenKind::Star)) return {simple(K::Var, var), var};
  std::string field = p.expect_ident();
  if (!p.at(TokenKind::Concat)) {
    // The alias, such as p.name, must be built before var and field are moved into the expression.
    std::string alias = var + "." + field;
    return {simple(K::Prop, std::move(var), std::move(field)), std::move(alias)};
  }
  std::vector<StrExpr> parts;
  // The first operand has already been consumed, so the list starts with it: p.first || ' ' ||
  // p.last gives three parts.
  parts.push_back(StrExpr::Prop{std::move(var), std::move(field)});
  while (p.eat(TokenKind::Concat)) parts.push_back(parse_str_operand(p));
  ReturnExpr e = simple(K::Str);
  e.str = StrExpr::Concat{std::move(parts)};
  return {std::move(e), "text"};
}

std::pair<ReturnExpr, std::string> parse_identifier_item(Parser& p) {
  // Only peeks, because parse_function_form and parse_variable_form read the name themselves. The
  // name alone decides, before a parenthesis is seen, so a variable called now or nodes cannot
  // start an item.
  const std::string upper = upper_ascii(p.peek().text);
  if (upper.size() >= 5 && upper.compare(0, 5, "PATH_") == 0) return parse_function_form(p);
  if (upper == "NOW") {
    p.advance();
    p.expect_lparen();
    p.expect_rparen();
    return {simple(K::Now), "now"};
  }
  if (upper == "LENGTH" || upper == "NODES" || upper == "RELATIONSHIPS") {
    p.advance();
    p.expect_lparen();
    ReturnExpr e = simple(K::PathInfo, p.expect_ident());
    p.expect_rparen();
    // Which part of the path is wanted: 0 for LENGTH, 1 for NODES, 2 for RELATIONSHIPS. Code that
    // reads the selector has to use the same numbers.
    e.selector = upper == "LENGTH" ? 0 : upper == "NODES" ? 1 : 2;
    std::string alias = upper == "LENGTH" ? "length" : upper == "NODES" ? "nodes" : "relationships";
    return {std::move(e), std::move(alias)};
  }
  if (upper == "AGE_DAYS" || upper == "AGE_HOURS" || upper == "JSON_ARRAY_LENGTH") return parse_function_form(p);
  if (is_str_function(upper)) {
    p.advance();
    ReturnExpr e = simple(K::Str);
    e.str = parse_str_function(p, upper);
    return {std::move(e), "text"};
  }
  return parse_variable_form(p);
}

std::pair<ReturnExpr, std::string> parse_item_expr(Parser& p) {
  const Token& token = p.peek();
  if (token.is(TokenKind::Ident)) return parse_identifier_item(p);
  // SUM, COUNT, CASE and the like are reserved words and arrive as Kw tokens, while the other
  // functions arrive as Ident. A string literal is neither, so an item cannot begin with one.
  if (!token.is(TokenKind::Kw)) throw sql_error::expected(kItemExpected, token.debug_fmt());
  // The keyword is not consumed here; the function called for it has to do that.
  switch (token.keyword) {
    case Keyword::Sum: return parse_aggregate(p, K::Sum, "sum");
    case Keyword::Avg: return parse_aggregate(p, K::Avg, "avg");
    case Keyword::Min: return parse_aggregate(p, K::Min, "min");
    case Keyword::Max: return parse_aggregate(p, K::Max, "max");
    case Keyword::Count: return parse_count_item(p);
    case Keyword::Case: return parse_case(p);
    default: throw sql_error::expected(kItemExpected, token.debug_fmt());
  }
}

}  // namespace

ReturnItem parse_return_item(Parser& p) {
  auto [expr, alias] = parse_item_expr(p);
  // AS replaces the default name. Nothing here makes names unique: two count(*) items without AS
  // are both called count.
  if (p.eat_keyword(Keyword::As)) alias = p.expect_ident();
  return ReturnItem{std::move(expr), std::move(alias)};
}

}  // namespace varnoke::sql
