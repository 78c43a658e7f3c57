/*
 * Checks how a single-table SELECT becomes a StepList: the choice of source step, the order of
 * conditions, the tail of sort, skip and take, score columns and grouping. steps_of parses the
 * text and hands back the list, which is compared whole, so an extra, missing or moved step fails
 * the case. The order of the steps is therefore part of what is fixed here, often differing from
 * the order of the clauses in the text. The two error tables cover clauses that are wrong in
 * themselves and text left over after a complete query.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "common/hash.h"
#include "sql/query.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using K = SqlErrorKind;

// Returns a copy, because the plan is local to this call. A text that yields another plan form
// makes std::get throw.
StepList steps_of(std::string_view text, std::vector<json::Value> params = {}) {
  QueryPlan plan = parse_query(text, std::move(params));
  return std::get<QueryPlan::Steps>(plan.v).steps;
}

Step collection(std::string_view name) { return Step::Collection{seahash(name)}; }

TEST(SqlSelect, SourcesAndWhere) {
  EXPECT_EQ(steps_of("SELECT * FROM users"), StepList{collection("users")});
  EXPECT_EQ(steps_of("SELECT * FROM ALL WHERE a = 1"), (StepList{Step::All{}, Step::WhereEq{"a", json::Value(1)}}));
  // The public schema prefix, the t. before the star and a closing semicolon leave no trace in the
  // plan.
  EXPECT_EQ(steps_of("SELECT t.* FROM public.t;"), StepList{collection("t")});
  // A _key test gets no special place: conditions keep the order in which they were written.
  EXPECT_EQ(steps_of("SELECT * FROM users WHERE age > 3 AND _key = 'alice'"),
            (StepList{collection("users"), Step::WhereGt{"age", 3}, Step::WhereEq{"_key", json::Value("alice")}}));
  // Two different _key values contradict each other, yet both conditions stay in the plan; neither
  // replaces the other.
  EXPECT_EQ(steps_of("SELECT * FROM users WHERE _key = $1 AND _key = 'b'", {json::Value("a")}),
            (StepList{collection("users"), Step::WhereEq{"_key", json::Value("a")},
                      Step::WhereEq{"_key", json::Value("b")}}));
  EXPECT_EQ(steps_of("SELECT * FROM users WHERE _key = 5"),
            (StepList{collection("users"), Step::WhereEq{"_key", json::Value(5)}}));
  // Spatial tests move to the front in their own order, although kind = 'cafe' is written first.
  // They take the place of the collection step, so the table has to come back as a condition on
  // _collection, ahead of the remaining conditions.
  EXPECT_EQ(
      steps_of("SELECT * FROM places WHERE kind = 'cafe' AND ST_DWithin(loc, POINT(13.4 52.5), 100) AND "
               "ST_DISTANCE(loc, POINT(1 2), 5)"),
      (StepList{Step::StDWithin{52.5, 13.4, 100}, Step::StDistance{"loc", 2, 1, 5},
                Step::WhereEq{"_collection", json::Value("places")}, Step::WhereEq{"kind", json::Value("cafe")}}));
  // VECTOR_NEAR takes over as the source in the same way.
  EXPECT_EQ(steps_of("SELECT * FROM docs WHERE VECTOR_NEAR(emb, [1], 3) AND lang = 'en'"),
            (StepList{Step::VectorNear{"emb", {1.0f}, 3}, Step::WhereEq{"_collection", json::Value("docs")},
                      Step::WhereEq{"lang", json::Value("en")}}));
  // SEARCH, by contrast, is a filter and leaves the collection step in place. WhereOr holds a list
  // of branches, each itself a list of conditions.
  EXPECT_EQ(steps_of("SELECT * FROM docs WHERE SEARCH('q') AND (a = 1 OR b = 2)"),
            (StepList{collection("docs"), Step::SearchFilter{"q", std::nullopt},
                      Step::WhereOr{{{Step::WhereEq{"a", json::Value(1)}}, {Step::WhereEq{"b", json::Value(2)}}}}}));
}

TEST(SqlSelect, TailSteps) {
  EXPECT_EQ(steps_of("SELECT name, age FROM users WHERE age > 30 ORDER BY age DESC LIMIT 10 OFFSET 5"),
            (StepList{collection("users"), Step::WhereGt{"age", 30}, Step::Sort{{{"age", false}}}, Step::Skip{5},
                      Step::Take{10}, Step::Select{{"name", "age"}}}));
  // LIMIT and OFFSET may be written in either order and give the same steps.
  EXPECT_EQ(steps_of("SELECT * FROM t OFFSET 5 LIMIT 2"), steps_of("SELECT * FROM t LIMIT 2 OFFSET 5"));
  // A repeated LIMIT replaces the earlier one, even when the new value is larger.
  EXPECT_EQ(steps_of("SELECT * FROM t LIMIT 1 LIMIT 3"), (StepList{collection("t"), Step::Take{3}}));
  // A fraction is cut off, not rounded: 2.9 becomes 2.
  EXPECT_EQ(steps_of("SELECT * FROM t LIMIT 2.9"), (StepList{collection("t"), Step::Take{2}}));
  // A direction applies to its own key alone; a key without one sorts ascending.
  EXPECT_EQ(steps_of("SELECT * FROM t ORDER BY a, b DESC, c->>'x' ASC"),
            (StepList{collection("t"), Step::Sort{{{"a", true}, {"b", false}, {"__JP_TEXT__c__x", true}}}}));
  // A lone field could also be read as a score expression, but it must become a plain Sort.
  EXPECT_EQ(steps_of("SELECT * FROM t ORDER BY price"), (StepList{collection("t"), Step::Sort{{{"price", true}}}}));
  // A score expression without a direction sorts descending, unlike a field, so that the best
  // matches come first.
  EXPECT_EQ(steps_of("SELECT * FROM t ORDER BY BM25(body, 'x')"),
            (StepList{collection("t"), Step::SortByExpr{ScoreExpr::Bm25{"body", "x"}, false}}));
  EXPECT_EQ(steps_of("SELECT * FROM t ORDER BY emb <-> [1, 2] LIMIT 5"),
            (StepList{collection("t"), Step::SortByVector{"emb", {1, 2}, Metric::L2}, Step::Take{5}}));
  // The query vector may come from a parameter holding an array of numbers.
  EXPECT_EQ(steps_of("SELECT * FROM t ORDER BY emb <#> $1", {json::Value(json::Array{json::Value(1)})}),
            (StepList{collection("t"), Step::SortByVector{"emb", {1}, Metric::Dot}}));
}

TEST(SqlSelect, ScoreProjections) {
  const ScoreExpr bm25 = ScoreExpr::Bm25{"body", "graph"};
  // Without an alias the column name is built from the function and its field. The star adds no
  // Select step.
  EXPECT_EQ(steps_of("SELECT *, BM25(body, 'graph') FROM docs"),
            (StepList{collection("docs"), Step::ScoreProject{{{bm25, "_bm25_body_score"}}}}));
  // The alias stands for the expression, but being a name it sorts ascending by default, where
  // BM25 written directly in ORDER BY sorts descending.
  EXPECT_EQ(steps_of("SELECT *, BM25(body, 'graph') AS score FROM docs ORDER BY score"),
            (StepList{collection("docs"), Step::SortByExpr{bm25, true}, Step::ScoreProject{{{bm25, "score"}}}}));
  // The score column must be added before Select, which here lists the plain field title and not
  // score.
  EXPECT_EQ(steps_of("SELECT title, BM25(body, 'graph') AS score FROM docs ORDER BY score DESC LIMIT 3"),
            (StepList{collection("docs"), Step::SortByExpr{bm25, false}, Step::Take{3},
                      Step::ScoreProject{{{bm25, "score"}}}, Step::Select{{"title"}}}));
}

TEST(SqlSelect, GroupingHavingDistinct) {
  EXPECT_EQ(
      steps_of("SELECT DISTINCT city, COUNT(*) AS n FROM users WHERE age > 1 GROUP BY city "
               "HAVING COUNT(*) > 2 ORDER BY city LIMIT 3"),
      (StepList{collection("users"), Step::WhereGt{"age", 1}, Step::GroupBy{{"city"}},
                Step::Having{{Step::WhereGt{"__AGG__COUNT__*", 2}}}, Step::Distinct{}, Step::Sort{{{"city", true}}},
                Step::Take{3}, Step::Select{{"city", std::string("__AS__n\x01__AGG__COUNT__*")}}}));
  // The literal is split after \x01 because c is a hex digit: written in one piece, the escape
  // would swallow the c of city.
  EXPECT_EQ(steps_of("SELECT city AS c FROM users GROUP BY city"),
            (StepList{collection("users"), Step::GroupBy{{"city"}},
                      Step::Select{{std::string("__AS__c\x01"
                                                "city")}}}));
  // HAVING is accepted without GROUP BY and still comes before Distinct.
  EXPECT_EQ(steps_of("SELECT DISTINCT a FROM t HAVING a = 1"),
            (StepList{collection("t"), Step::Having{{Step::WhereEq{"a", json::Value(1)}}}, Step::Distinct{},
                      Step::Select{{"a"}}}));
}

TEST(SqlSelect, Errors) {
  // The \xE2 sequences are the UTF-8 bytes of the dash and the ellipsis in the messages. For
  // lower(name) the error appears at AS rather than at the function, and a negative LIMIT or
  // OFFSET is echoed as written.
  const std::tuple<const char*, K, std::string> cases[] = {
      {"SELECT *, title FROM docs", K::InvalidValue,
       "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
      {"SELECT name, city FROM users GROUP BY city", K::NotInGroupBy,
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT * FROM t GROUP city", K::Expected, "expected BY, got `Ident(\"city\")`"},
      {"SELECT * FROM t ORDER", K::UnexpectedEof, "unexpected end of input, expected BY"},
      {"SELECT * FROM t LIMIT -1", K::InvalidValue, "invalid value: expected non-negative integer, got -1"},
      {"SELECT * FROM t OFFSET -2.5", K::InvalidValue, "invalid value: expected non-negative integer, got -2.5"},
      {"SELECT * FROM t UNION SELECT * FROM u", K::Expected,
       "expected end of query, got `UNION \xE2\x80\x94 plain `SELECT \xE2\x80\xA6 UNION SELECT \xE2\x80\xA6` is not "
       "supported; use `SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6 UNION SELECT \xE2\x80\xA6 FROM MATCH "
       "\xE2\x80\xA6`, "
       "or run the two SELECTs separately and merge`"},
      {"SELECT * FROM t HAVING SEARCH('x')", K::InvalidValue, "invalid value: SEARCH cannot be used in HAVING"},
      {"SELECT lower(name) AS n FROM t", K::Expected, "expected FROM, got `Kw(As)`"},
      {"SELECT * FROM t WHERE x > 'abc'", K::InvalidValue, "invalid value: > needs a number, got \"abc\""},
  };
  for (const auto& [text, kind, message] : cases) EXPECT_SQL_ERROR(steps_of(text), kind, message);
}

TEST(SqlSelect, TextAfterTheLastClauseIsRefused) {
  // Each of these begins with a query that is complete by itself, so the error names the first
  // token after it. A table alias is refused in this form, a vector ordering takes no direction,
  // and a score ordering takes no second key.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM t LIMIT 5 x", "expected end of query, got `Ident(\"x\")`"},
      {"SELECT * FROM t garbage", "expected end of query, got `Ident(\"garbage\")`"},
      {"SELECT * FROM users AS u WHERE age > 3", "expected end of query, got `Kw(As)`"},
      {"SELECT * FROM users u WHERE age > 3", "expected end of query, got `Ident(\"u\")`"},
      {"SELECT * FROM t ORDER BY emb <=> [1] DESC LIMIT 5", "expected end of query, got `Kw(Desc)`"},
      {"SELECT * FROM t WHERE a = 1 )", "expected end of query, got `RParen`"},
      {"SELECT * FROM t ORDER BY BM25(body, 'x') DESC, a", "expected end of query, got `Comma`"},
  };
  // The kind is the same for the whole table, so the rows carry just text and message.
  for (auto [text, message] : cases) EXPECT_SQL_ERROR(steps_of(text), K::Expected, message);
}

}  // namespace
}  // namespace varnoke::sql
