/*
 * Checks how WHERE text is parsed into conditions and how those conditions compile into steps.
 * parser_for turns a text into a Parser, parse_where_conditions reads it, and the result is
 * compared as a whole with a list built by hand, so a wrong column, operator, value or nesting
 * fails. A WhereList stands for conditions joined by AND, while an OR is one element holding a
 * list per alternative. Refused texts are matched on error kind and full message, so rewording a
 * parser message means changing the tables here too. The last test passes parsed lists on to
 * compile_conditions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "sql/conditions.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using testing::parser_for;
using K = SqlErrorKind;
using W = WhereCond;

// Besides parsing, checks that the parser consumed the whole text. Without that check, a parser
// that stopped halfway would return a plausible list for the front part and the tail would go
// unnoticed. params supplies the values for $1, $2 and so on.
WhereList where(std::string_view text, std::vector<json::Value> params = {}) {
  Parser p = parser_for(text, std::move(params));
  WhereList out = parse_where_conditions(p);
  EXPECT_TRUE(p.at_end()) << text << " stopped at " << p.peek().debug_fmt();
  return out;
}

W cmp(std::string column, json::Value value, WhereOp op = WhereOp::Eq) {
  return W::Compare{std::move(column), std::move(value), op};
}

// Each inner list is one alternative, and its members are joined by AND: {{a, b}, {c}} reads as (a
// AND b) OR c.
W or_of(std::vector<WhereList> groups) { return W::Or{std::move(groups)}; }

TEST(SqlConditions, AndOrNotStructure) {
  // AND binds tighter than OR, so the text splits into a group of two conditions and a group of
  // one.
  EXPECT_EQ(where("age > 30 AND name = 'x' OR vip = true"),
            WhereList{or_of({{cmp("age", 30, WhereOp::Gt), cmp("name", "x")}, {cmp("vip", true)}})});
  // A parenthesised AND comes back as an Or with a single group, which keeps its conditions
  // together as one element. A single condition in parentheses gets no such wrapper, as the next
  // check shows.
  EXPECT_EQ(where("(a = 1 AND b = 2)"), WhereList{or_of({{cmp("a", 1), cmp("b", 2)}})});
  EXPECT_EQ(where("(a = 1)"), WhereList{cmp("a", 1)});
  // NOT covers just the condition right after it; b = 2 stays a separate element of the list.
  EXPECT_EQ(where("NOT a = 1 AND b = 2"), (WhereList{W::Not{cmp("a", 1)}, cmp("b", 2)}));
  // The parenthesised group is not flattened into the outer Or: it stays a nested single-group Or
  // inside the first alternative.
  EXPECT_EQ(where("(a = 1 AND b = 2) OR c = 3"),
            WhereList{or_of({{or_of({{cmp("a", 1), cmp("b", 2)}})}, {cmp("c", 3)}})});
  EXPECT_EQ(where("x <> 3"), where("x != 3"));
  // Pins the operator itself, since the check above would also hold if both spellings were parsed
  // wrongly in the same way.
  EXPECT_EQ(where("x <> 3"), WhereList{cmp("x", 3, WhereOp::Neq)});
}

TEST(SqlConditions, Comparisons) {
  const json::Value one_two = json::Array{json::Value(1), json::Value(2)};
  // Each row gives a text, its parameters and the one condition expected. ANY over a single value,
  // whether a one-element array or a scalar, becomes a plain comparison, while an empty array
  // stays a WhereIn without values. Bracketed lists accept doubled and absent commas. Aggregates
  // and functions are folded into the column string: count(distinct city) becomes
  // `__AGG__COUNTD__city`, and DATE_TRUNC puts its unit before its column. Without a parenthesis
  // after them, count and year are ordinary columns.
  const std::tuple<const char*, std::vector<json::Value>, W> cases[] = {
      {"x = ANY($1)", {one_two}, Step::WhereIn{"x", one_two.as_array()}},
      {"x = ANY($1)", {json::Array{json::Value(1)}}, cmp("x", 1)},
      {"x = ANY($1)", {json::Value(1)}, cmp("x", 1)},
      {"x = ANY([])", {}, Step::WhereIn{"x", {}}},
      {"x = ANY([1 ,, 2])", {}, Step::WhereIn{"x", {json::Value(1), json::Value(2)}}},
      {"x = ANY('a')", {}, cmp("x", "a")},
      {"tags @> 'red'", {}, Step::ArrayContains{"tags", {json::Value("red")}}},
      {"tags @> ['red' 'blue']", {}, Step::ArrayContains{"tags", {json::Value("red"), json::Value("blue")}}},
      {"tags @> ['red',, 'blue']", {}, Step::ArrayContains{"tags", {json::Value("red"), json::Value("blue")}}},
      {"tags @> $1", {one_two}, Step::ArrayContains{"tags", one_two.as_array()}},
      {"count = 5", {}, cmp("count", 5)},
      {"COUNT(*) >= 2", {}, cmp("__AGG__COUNT__*", 2, WhereOp::Gte)},
      {"count(distinct city) = 3", {}, cmp("__AGG__COUNTD__city", 3)},
      {"sum(price) < 3", {}, cmp("__AGG__SUM__price", 3, WhereOp::Lt)},
      {"year(created) = 2024", {}, cmp("__FUNC__YEAR__created", 2024)},
      {"year = 2024", {}, cmp("year", 2024)},
      {"DATE_TRUNC('month', created) = '2024-03-01T00:00:00+00:00'",
       {},
       cmp("__FUNC__DATE_TRUNC__month__created", "2024-03-01T00:00:00+00:00")},
      {"data->'a' IS NULL", {}, Step::WhereIsNull{"__JP_OBJ__data__a", false}},
      {"a IS NOT NULL", {}, Step::WhereIsNull{"a", true}},
      {"x BETWEEN 1 AND $1", {json::Value(5)}, Step::WhereBetween{"x", 1, 5}},
      {"x IN (1, 'a')", {}, Step::WhereIn{"x", {json::Value(1), json::Value("a")}}},
      {"x NOT IN (1)", {}, W::Not{W(Step::WhereIn{"x", {json::Value(1)}})}},
      {"name LIKE 'a%'", {}, Step::Like{"name", "a%", false}},
      {"name ILIKE $1", {json::Value("a%")}, Step::Like{"name", "a%", true}},
      {"x <= 5", {}, cmp("x", 5, WhereOp::Lte)},
      // An integer literal stays the integer it names where 64 bits hold it; others are floats.
      {"x = 1800000000000000001", {}, cmp("x", std::uint64_t{1800000000000000001})},
      {"x > -9223372036854775808", {}, cmp("x", std::int64_t{-9223372036854775807 - 1}, WhereOp::Gt)},
      {"x < 18446744073709551616", {}, cmp("x", 18446744073709551616.0, WhereOp::Lt)},
      {"x = 2.0", {}, cmp("x", 2.0)},
      {"x = -0", {}, cmp("x", -0.0)},
  };
  // The large literals in the table detect a detour through double: 1800000000000000001 is above
  // 2^53 and would be rounded. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer holds, so a float is expected. -0 is a float as well, because an integer has no
  // negative zero.
  for (const auto& [text, params, expected] : cases) EXPECT_EQ(where(text, params), WhereList{expected}) << text;
}

TEST(SqlConditions, Predicates) {
  // Points are stored with the second coordinate first, so the text's `10 0` is {0, 10} here. The
  // closing point, equal to the first, is kept.
  const Polygon square{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};
  // POINT(13.4 52.5) is likewise expected as 52.5, 13.4. StDWithin carries no column although the
  // text names one, whereas StDistance keeps it. Out-of-range typo values are clamped, not
  // refused: -3 becomes 0 and 99999999999 becomes 4294967295, the largest unsigned 32-bit value. A
  // fractional k is cut, so 2.9 gives 2.
  const std::tuple<const char*, W> cases[] = {
      {"ST_DWITHIN(loc, POINT(13.4 52.5), 1000)", Step::StDWithin{52.5, 13.4, 1000}},
      {"ST_DISTANCE(loc, POINT(13.4 52.5), 5000)", Step::StDistance{"loc", 52.5, 13.4, 5000}},
      {"ST_CONTAINS(area, point(1 2))", Step::StContainsPoint{2, 1}},
      {"st_contains(area, Point(1 2))", Step::StContainsPoint{2, 1}},
      {"ST_CONTAINS(area, POLYGON((0 0, 10 0, 10 10, 0 10, 0 0)))", Step::StContains{square}},
      {"ST_WITHIN(g, polygon((0 0, 10 0, 10 10, 0 10, 0 0)))", Step::StWithin{square}},
      {"ST_INTERSECTS(g, POLYGON((0 0, 10 0, 10 10, 0 10, 0 0)))", Step::StIntersects{square}},
      {"ST_AREA(g, 100)", Step::StArea{"g", 100}},
      {"ST_LENGTH(g, 5)", Step::StLength{"g", 5}},
      {"ST_PERIMETER(g, 7)", Step::StPerimeter{"g", 7}},
      {"VECTOR_NEAR(emb, [0.1, 0.2], 10)", Step::VectorNear{"emb", {0.1f, 0.2f}, 10}},
      {"vector_near(emb, [1], 2.9)", Step::VectorNear{"emb", {1.0f}, 2}},
      {"VECTOR_NEAR(emb, [1], 1000000)", Step::VectorNear{"emb", {1.0f}, 1000000}},
      {"BM25(body, 'graph') > 1.5", Step::Bm25Filter{"body", "graph", 1.5}},
      {"SEARCH('graph db')", Step::SearchFilter{"graph db", std::nullopt}},
      {"SEARCH('graph db', TYPO => 1)", Step::SearchFilter{"graph db", 1u}},
      {"search('graph db', typo = 1)", Step::SearchFilter{"graph db", 1u}},
      {"SEARCH('x', typo => -3)", Step::SearchFilter{"x", 0u}},
      {"SEARCH('x', typo => 99999999999)", Step::SearchFilter{"x", 4294967295u}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(where(text), WhereList{expected}) << text;
}

// The filter holds a threshold but no operator, and passes scores strictly above it. `>=` is
// therefore expressed by storing a slightly lower threshold, while `>` stores the number as
// written.
TEST(SqlConditions, BM25AtLeastKeepsTheBoundItself) {
  WhereList at_least = where("BM25(body, 'graph') >= 1.5");
  // filter refers into at_least, so the list has to stay in a named variable while the checks run.
  auto& filter = std::get<Step::Bm25Filter>(at_least.front().v);
  EXPECT_LT(filter.threshold, 1.5);
  EXPECT_GT(1.5, filter.threshold);  // a score of exactly 1.5 passes the strict test
  // One step up from the threshold lands on 1.5, so no double lies between them and the strict
  // test admits nothing below 1.5.
  EXPECT_EQ(std::nextafter(filter.threshold, 2.0), 1.5);
}

TEST(SqlConditions, Errors) {
  // Most messages show the offending token in its debug form, so a plain 5 appears as `Num(5.0)`;
  // an identifier found where a certain word is required appears as its bare text, as with
  // `LINESTRING`. ST_DISTANCE takes its limit as a third argument, so comparing its result fails
  // at the closing parenthesis. Unlike year, st_area cannot serve as a column: a parenthesis must
  // follow it.
  const std::tuple<std::string, K, std::string> cases[] = {
      {"COUNT(*) 5", K::Expected, "expected comparison operator after aggregate function, got `Num(5.0)`"},
      {"age", K::UnexpectedEof, "unexpected end of input, expected comparison operator"},
      {"AGE_DAYS(created) > 3", K::Expected,
       "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), got `LParen`"},
      {"x BETWEEN 1 5", K::Expected, "expected AND, got `Num(5.0)`"},
      {"x NOT LIKE 'a'", K::Expected, "expected IN, got `Kw(Like)`"},
      {"x IS 5", K::Expected, "expected NULL, got `Num(5.0)`"},
      {"x IN ()", K::Expected, "expected value, got `RParen`"},
      {"x = ANY($2)", K::ParamOutOfRange, "parameter $2 out of range (only 0 parameter(s) provided)"},
      {"tags @> $1", K::ParamOutOfRange, "parameter $1 out of range (only 0 parameter(s) provided)"},
      {"ST_DISTANCE(loc, POINT(13.4 52.5)) < 5000", K::Expected, "expected ,, got `RParen`"},
      {"ST_CONTAINS(area, LINESTRING(1 2))", K::Expected, "expected POINT or POLYGON, got `LINESTRING`"},
      {"ST_WITHIN(g, POLY((0 0)))", K::Expected, "expected POLYGON, got `POLY`"},
      {"ST_WITHIN(g, POLYGON((0 0, )))", K::Expected, "expected number, got `RParen`"},
      {"ST_DWITHIN(g, PT(1 2), 5)", K::Expected, "expected POINT, got `PT`"},
      {"ST_DWITHIN(g, POINT(1, 2), 5)", K::Expected, "expected number, got `Comma`"},
      {"VECTOR_NEAR(emb, [1], 1000001)", K::InvalidValue, "invalid value: VECTOR_NEAR k too large (> 1000000)"},
      {"VECTOR_NEAR(emb, [1], -1)", K::InvalidValue, "invalid value: expected non-negative integer, got -1"},
      {"BM25(body, 'graph') = 1.5", K::Expected, "expected > or >= after BM25(...), got `Eq`"},
      {"SEARCH('x', fuzz => 1)", K::Expected, "expected typo, got `fuzz`"},
      {"SEARCH('x', typo 1)", K::Expected, "expected => or =, got `Num(1.0)`"},
      {"st_area = 1", K::Expected, "expected (, got `Eq`"},
      {"5 = 5", K::Expected, "expected identifier, got `Num(5.0)`"},
  };
  for (const auto& [text, kind, message] : cases) EXPECT_SQL_ERROR(where(text), kind, message);

  // x IN (0, 0, ...) with `n` values, built as tokens to keep the test fast.
  auto in_list = [](std::size_t n) {
    std::vector<Token> tokens{Token::ident("x"), Token::kw(Keyword::In), Token::punct(TokenKind::LParen)};
    // The tokens number 2n + 4: three in front, n values, n - 1 commas and two at the end.
    // Reserving that much up front avoids repeated regrowth.
    tokens.reserve(2 * n + 5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) tokens.push_back(Token::punct(TokenKind::Comma));
      tokens.push_back(Token::num(0));
    }
    tokens.push_back(Token::punct(TokenKind::RParen));
    // The lexer normally ends its list with Eof; tokens built by hand need it added.
    tokens.push_back(Token::punct(TokenKind::Eof));
    Parser p(std::move(tokens), {});
    return parse_where_conditions(p);
  };
  // The limit is inclusive: one value above it is refused, and exactly 1000000 is accepted below
  // with all values kept.
  EXPECT_SQL_ERROR(in_list(1000001), K::InvalidValue, "invalid value: IN list too large (> 1000000)");
  EXPECT_EQ(std::get<Step::WhereIn>(in_list(1000000).front().v).values.size(), 1000000u);
}

TEST(SqlConditions, OrderingComparisonNeedsANumber) {
  // The check applies to the value after parameters are filled in, and no conversion is tried: the
  // string "5" is refused although it reads as a number. Aggregates follow the same rule.
  const std::tuple<const char*, std::vector<json::Value>, const char*> refused[] = {
      {"x > 'abc'", {}, "invalid value: > needs a number, got \"abc\""},
      {"x <= $1", {json::Value("5")}, "invalid value: <= needs a number, got \"5\""},
      {"x < NULL", {}, "invalid value: < needs a number, got null"},
      {"COUNT(*) >= true", {}, "invalid value: >= needs a number, got true"},
  };
  for (const auto& [text, params, message] : refused) EXPECT_SQL_ERROR(where(text, params), K::InvalidValue, message);
  EXPECT_EQ(where("x > $1", {json::Value(3)}), WhereList{cmp("x", 3, WhereOp::Gt)});
  // Equality is exempt from the rule and still takes a string.
  EXPECT_EQ(where("x = 'abc'"), WhereList{cmp("x", "abc")});
}

TEST(SqlConditions, IndexPredicatesRefusedUnderNotAndOr) {
  // Each row pairs a text with the predicate name the message must give. The search goes through
  // all the levels: BM25 sits inside an OR inside a NOT and is still found.
  const std::pair<const char*, const char*> refused[] = {
      {"NOT SEARCH('x')", "SEARCH"},
      {"a = 1 OR VECTOR_NEAR(emb, [1], 3)", "VECTOR_NEAR"},
      {"(ST_DWITHIN(loc, POINT(1 2), 5) AND a = 1)", "ST_DWITHIN"},
      {"NOT (a = 1 OR BM25(b, 'q') > 1)", "BM25"},
      {"NOT ST_CONTAINS(area, POINT(1 2))", "ST_CONTAINS"},
      {"a = 1 OR ST_AREA(g, 5)", "ST_AREA"},
  };
  for (auto [text, name] : refused) {
    EXPECT_SQL_ERROR(where(text), K::InvalidValue,
                     std::string("invalid value: ") + name + " cannot be used inside NOT, OR or a parenthesised group");
  }
  // Parentheses around a single condition leave no group behind, so SEARCH here still counts as
  // top level.
  EXPECT_EQ(where("(SEARCH('x')) AND a = 1"), (WhereList{Step::SearchFilter{"x", std::nullopt}, cmp("a", 1)}));
  // where() accepts this text, so the error comes from refuse_index_predicates, which puts the
  // clause name it is given into the message.
  EXPECT_SQL_ERROR(refuse_index_predicates(where("SEARCH('x')"), "HAVING"), K::InvalidValue,
                   "invalid value: SEARCH cannot be used in HAVING");
}

TEST(SqlConditions, DeepNestingIsRefusedNotACrash) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string too_deep = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  // 256 levels is the deepest nesting accepted, for NOT as well as for parentheses. The list has
  // size 1 because the whole chain is one nested condition.
  EXPECT_EQ(where(repeat("NOT ", 256) + "a = 1").size(), 1u);
  EXPECT_SQL_ERROR(where(repeat("NOT ", 257) + "a = 1"), K::InvalidValue, too_deep);
  // Recursion without a depth limit could exhaust the stack at this depth, so the refusal has to
  // come while descending, not after parsing.
  EXPECT_SQL_ERROR(where(repeat("NOT ", 200000) + "a = 1"), K::InvalidValue, too_deep);
  EXPECT_EQ(where(repeat("(", 256) + "a = 1" + repeat(")", 256)).size(), 1u);
  EXPECT_SQL_ERROR(where(repeat("(", 100000) + "a = 1" + repeat(")", 100000)), K::InvalidValue, too_deep);
  // NOT and parentheses share one count: 200 of each stays below 256 separately but makes 400
  // levels together.
  EXPECT_SQL_ERROR(where(repeat("(NOT ", 200) + "a = 1" + repeat(")", 200)), K::InvalidValue, too_deep);
}

TEST(SqlConditions, SeparatorInDateTruncUnitRefused) {
  // `__` separates the parts of the folded column name, so this unit would give
  // `__FUNC__DATE_TRUNC__month__x__created`, whose parts could no longer be told apart. The unit
  // arrives as a parameter, so its value must be checked and not just the text.
  EXPECT_SQL_ERROR(where("DATE_TRUNC($1, created) = 1", {json::Value("month__x")}), K::InvalidValue,
                   "invalid value: DATE_TRUNC argument must not contain \"__\"");
}

TEST(SqlConditions, CompiledSteps) {
  // Each comparison becomes its own step, in the order written. Bounds on the same column are
  // neither merged nor checked against each other, so x > 5 and x < 1 both remain.
  EXPECT_EQ(compile_conditions(where("a = 1 AND x > 5 AND x < 1 AND x >= 2 AND x <= $1", {json::Value(-4)})),
            (StepList{Step::WhereEq{"a", json::Value(1)}, Step::WhereGt{"x", 5}, Step::WhereLt{"x", 1},
                      Step::WhereGte{"x", 2}, Step::WhereLte{"x", -4}}));
  // The negation stays wrapped around the whole Or instead of being pushed into its alternatives.
  EXPECT_EQ(compile_conditions(where("NOT (a = 1 OR b != 2)")),
            StepList{Step::WhereNot{
                Step(Step::WhereOr{{{Step::WhereEq{"a", json::Value(1)}}, {Step::WhereNeq{"b", json::Value(2)}}}})}});
  // 9007199254740993 is 2^53 + 1, which a double cannot represent, so the bound has to stay an
  // integer through compilation.
  EXPECT_EQ(compile_conditions(where("x > 1.5 AND x < 9007199254740993")),
            (StepList{Step::WhereGt{"x", 1.5}, Step::WhereLt{"x", std::uint64_t{9007199254740993}}}));
  // Conditions that the parser already expresses as steps come through with the same contents and
  // order.
  EXPECT_EQ(compile_conditions(where("SEARCH('q', typo => 2) AND tags @> 'x' AND x IS NULL")),
            (StepList{Step::SearchFilter{"q", 2u}, Step::ArrayContains{"tags", {json::Value("x")}},
                      Step::WhereIsNull{"x", false}}));
  // A ring of one point compiles as it stands, with its coordinates swapped like the others.
  EXPECT_EQ(compile_conditions(where("ST_WITHIN(g, POLYGON((1 2)))")), (StepList{Step::StWithin{{{2, 1}}}}));
}

}  // namespace
}  // namespace varnoke::sql
