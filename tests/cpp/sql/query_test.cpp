/*
 * Checks parse_query and build_query_plan from the outside: which plan alternative a text yields,
 * which error kind and message it fails with, and where the nesting limit bites. Plans are read
 * with std::get on the variant inside QueryPlan, which throws when the parser chose another form,
 * so a wrong form fails a test before its fields are compared. Failures go through
 * EXPECT_SQL_ERROR, which compares the kind and the full text, so rewording a message means
 * editing these tables too. The last test splits the path into tokenizing and planning, to show
 * that one token list serves several parameter sets.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "common/hash.h"
#include "sql/query.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using K = SqlErrorKind;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const char* const kTooDeep = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";

TEST(SqlQuery, FormSelection) {
  // The expected text names the token where parsing stopped, which shows the path taken: a quoted
  // 'shortest' is a string and leads to "expected (", while the bare word Shortest in any case
  // selects the path form and then asks for WHERE.
  const std::tuple<std::string, K, std::string> cases[] = {
      {"MATCH (a)-[:knows]->(b) RETURN a", K::Expected,
       "expected SELECT ... FROM MATCH (...), got `bare MATCH statement \xE2\x80\x94 write it as `SELECT ... FROM "
       "MATCH (...)``"},
      {"", K::UnexpectedEof, "unexpected end of input, expected SELECT"},
      {"EXPLAIN SELECT * FROM t", K::Expected, "expected SELECT, got `Kw(Explain)`"},
      {"SELECT x FROM MATCH (a)-[:r]->(b), 'places' AS p", K::Expected,
       "expected MATCH or collection name, got `Str(\"places\")`"},
      {"SELECT * FROM MATCH (a:x {k: 1, m: 2})", K::Expected,
       "expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, "
       "AGE_HOURS, JSON_ARRAY_LENGTH), got `Star`"},
      {"SELECT a.k FROM MATCH Shortest (a)-[p*]->(b)", K::UnexpectedEof, "unexpected end of input, expected WHERE"},
      {"SELECT a.k FROM MATCH 'shortest'", K::Expected, "expected (, got `Str(\"shortest\")`"},
  };
  for (const auto& [text, kind, message] : cases) EXPECT_SQL_ERROR(parse_query(text, {}), kind, message);
  // These hold commas in the select list, in an IN list and in ORDER BY, where a comma must not be
  // taken for one between FROM items. Just the absence of an error is checked, not which plan
  // alternative comes back.
  for (const char* steps_form :
       {"SELECT a, b FROM t", "SELECT * FROM t WHERE x IN (1, 2)", "SELECT * FROM t ORDER BY a, b"}) {
    EXPECT_NO_THROW(parse_query(steps_form, {})) << steps_form;
  }
}

TEST(SqlQuery, ShortestAndFromListPlans) {
  using sql::FromItem;
  const sql::QueryPlan shortest = parse_query(
      "SELECT a.name AS f, length(r) AS hops FROM MATCH SHORTEST (a:places)-[r:route_to*1..4]->(b) "
      "WHERE a._key = 'seminyak' AND b._key = 'places/uluwatu' AND a.open = true ORDER BY hops DESC LIMIT 1",
      {});
  const auto& q = std::get<sql::QueryPlan::Shortest>(shortest.v).query;
  // The labelled end is the members of places holding the key; the unlabelled one names its node.
  EXPECT_EQ(q.start, (sql::PathEnd{"places/seminyak", seahash("places"), json::Value("seminyak")}));
  // Without a label the key is already a full slug, so the collection hash stays 0 and the key
  // value stays null.
  EXPECT_EQ(q.end, (sql::PathEnd{"places/uluwatu", 0, json::Value()}));
  EXPECT_EQ(q.path_var, std::optional<std::string>("r"));
  EXPECT_EQ(q.edge_type, seahash("route_to"));
  EXPECT_EQ(q.max_hops, 4u);
  // The two _key tests were turned into the path's ends, which leaves a.open as the one remaining
  // condition.
  ASSERT_EQ(q.conds.size(), 1u);
  EXPECT_EQ(q.conds[0].field, "open");
  EXPECT_EQ(q.order_by, std::optional<std::string>("hops"));
  EXPECT_FALSE(q.ascending);
  EXPECT_EQ(q.limit, std::optional<std::uint64_t>(1));

  // The first WHERE stands before the comma and belongs to the MATCH item; the second follows the
  // last item and filters the joined list.
  const sql::QueryPlan multi = parse_query(
      "SELECT p.name AS n FROM MATCH (t:tourists)-[:visited]->(p) WHERE t._key = 'chloe' AND t.age = 3, places AS x, "
      "people WHERE x.kind = 'cafe' ORDER BY x.name DESC LIMIT 5",
      {});
  const auto& m = std::get<sql::QueryPlan::MultiFrom>(multi.v).query;
  ASSERT_EQ(m.from.size(), 3u);
  const auto& match = std::get<FromItem::Match>(m.from[0].v).query;
  EXPECT_EQ(match.start, (sql::StartSet{sql::StartSet::Kind::Collection, seahash("tourists")}));
  // Unlike in the SHORTEST form, the _key test stays an ordinary condition here and the start
  // remains the whole collection.
  ASSERT_EQ(match.conds.size(), 2u);
  EXPECT_EQ(match.conds[0].field, "_key");
  EXPECT_EQ(match.conds[1].field, "age");
  EXPECT_EQ(std::get<FromItem::Collection>(m.from[1].v), (FromItem::Collection{"x", seahash("places")}));
  // With no alias the collection's own name becomes the variable.
  EXPECT_EQ(std::get<FromItem::Collection>(m.from[2].v), (FromItem::Collection{"people", seahash("people")}));
  ASSERT_EQ(m.conds.size(), 1u);
  EXPECT_EQ(m.conds[0].var, "x");
  EXPECT_EQ(m.order_by, std::optional<std::string>("x.name"));
  EXPECT_FALSE(m.ascending);
}

TEST(SqlQuery, NestingCheck) {
  const std::string where = "SELECT * FROM t WHERE ";
  EXPECT_NO_THROW(parse_query(where + repeat("(", 256) + "a = 1" + repeat(")", 256), {}));
  EXPECT_SQL_ERROR(parse_query(where + repeat("(", 257) + "a = 1" + repeat(")", 257), {}), K::InvalidValue, kTooDeep);
  // The depth check comes before the grammar, otherwise this would report a missing SELECT.
  EXPECT_SQL_ERROR(parse_query(repeat("(", 257) + " not a query", {}), K::InvalidValue, kTooDeep);
  // Both bracket kinds draw on one count: 57 + 200 = 257.
  EXPECT_SQL_ERROR(parse_query(repeat("[", 57) + repeat("(", 200), {}), K::InvalidValue, kTooDeep);
  // Unmatched closers must not upset the count: after 300 of them, 256 openers still fit, so the
  // grammar reports the first closer instead.
  EXPECT_SQL_ERROR(parse_query(repeat(")", 300) + repeat("(", 256), {}), K::Expected, "expected SELECT, got `RParen`");
  // Parentheses inside a string literal and braces outside one do not count towards the depth.
  EXPECT_SQL_ERROR(parse_query("SELECT * FROM t WHERE a = '" + repeat("(", 300) + "' AND " + repeat("{", 300), {}),
                   K::Expected, "expected identifier, got `LBrace`");
  // A character the lexer cannot read wins over the depth error even when it comes last.
  EXPECT_SQL_ERROR(parse_query(repeat("(", 300) + " # ", {}), K::Expected, "expected valid SQL token, got `#`");
  // Operator chains build one tree level per link and share the budget (a deep tree overflows the stack
  // of whatever walks it, the destructor first).
  EXPECT_SQL_ERROR(parse_query("SELECT * FROM t ORDER BY a" + repeat(" + a", 300000), {}), K::InvalidValue, kTooDeep);
  EXPECT_SQL_ERROR(parse_query("SELECT BM25(b, 'x')" + repeat(" * a", 300000) + " AS s FROM t", {}), K::InvalidValue,
                   kTooDeep);
  // Exactly 256 links still pass, the same limit as for parentheses.
  EXPECT_NO_THROW(parse_query("SELECT * FROM t ORDER BY a" + repeat(" - a", 256), {}));
}

TEST(SqlQuery, PreparedTokensRunWithFreshParameters) {
  std::vector<Token> tokens = tokenize_sql("SELECT * FROM t WHERE x = $1");
  const std::vector<Token> stored = tokens;
  QueryPlan one = build_query_plan(tokens, {json::Value(1)});
  QueryPlan two = build_query_plan(tokens, {json::Value("b")});
  EXPECT_EQ(std::get<QueryPlan::Steps>(one.v).steps.back(), Step(Step::WhereEq{"x", json::Value(1)}));
  EXPECT_EQ(std::get<QueryPlan::Steps>(two.v).steps.back(), Step(Step::WhereEq{"x", json::Value("b")}));
  // Planning must leave the tokens as they were, or a second run would start from what the first
  // one left behind.
  EXPECT_EQ(tokens, stored);
  // Missing parameters surface when the plan is built; tokenizing $1 needs no values.
  EXPECT_SQL_ERROR(build_query_plan(tokens, {}), K::ParamOutOfRange,
                   "parameter $1 out of range (only 0 parameter(s) provided)");
}

}  // namespace
}  // namespace varnoke::sql
