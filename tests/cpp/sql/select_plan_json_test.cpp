// The plan JSON of representative SELECTs: the form EXPLAIN shows and the log stores.
#include <gtest/gtest.h>

#include <string>

#include "common/hash.h"
#include "plan/plan_json.h"
#include "sql/query.h"

namespace varnoke::sql {
namespace {

// Works for plans made of steps; std::get throws for the other forms.
std::string plan_json(std::string_view text) {
  QueryPlan plan = parse_query(text, {});
  std::string out;
  serialize_step_list(std::get<QueryPlan::Steps>(plan.v).steps, out);
  return out;
}

// A collection appears in the plan as the decimal hash of its name, not as the name.
std::string hash_of(std::string_view name) { return std::to_string(seahash(name)); }

TEST(SqlSelectPlanJson, RepresentativeQueries) {
  const std::string users = "{\"Collection\":" + hash_of("users") + "}";
  EXPECT_EQ(plan_json("SELECT * FROM users"), "[" + users + "]");
  EXPECT_EQ(plan_json("SELECT * FROM ALL"), "[\"All\"]");
  EXPECT_EQ(plan_json("SELECT DISTINCT city, COUNT(*) AS n FROM users WHERE age > 1 AND (name = 'x' OR NOT vip = true) "
                      "GROUP BY city HAVING COUNT(*) >= 2 ORDER BY city DESC LIMIT 3 OFFSET 1"),
            "[" + users +
                ",{\"WhereGt\":[\"age\",1]},{\"WhereOr\":[[{\"WhereEq\":[\"name\",\"x\"]}],[{\"WhereNot\":{\"WhereEq\":"
                "[\"vip\",true]}}]]},{\"GroupBy\":[\"city\"]},{\"Having\":[{\"WhereGte\":[\"__AGG__COUNT__*\",2]}]},"
                "\"Distinct\",{\"Sort\":[[\"city\",false]]},{\"Skip\":1},{\"Take\":3},{\"Select\":[\"city\","
                "\"__AS__n\\u0001__AGG__COUNT__*\"]}]");
  EXPECT_EQ(plan_json("SELECT name, age FROM users WHERE age > 30 ORDER BY age DESC LIMIT 10 OFFSET 5"),
            "[" + users +
                ",{\"WhereGt\":[\"age\",30]},{\"Sort\":[[\"age\",false]]},{\"Skip\":5},{\"Take\":10},"
                "{\"Select\":[\"name\",\"age\"]}]");
  // Sorting by the alias s is replaced by sorting on its expression, since ScoreProject, which
  // produces s, comes later in the plan.
  EXPECT_EQ(plan_json("SELECT *, BM25(body, 'graph') AS s FROM docs WHERE _key = 'a' ORDER BY s"),
            "[{\"Collection\":" + hash_of("docs") +
                "},{\"WhereEq\":[\"_key\",\"a\"]},{\"SortByExpr\":{\"expr\":{\"Bm25\":{\"field\":\"body\",\"query\":"
                "\"graph\"}},\"ascending\":true}},"
                "{\"ScoreProject\":[[{\"Bm25\":{\"field\":\"body\",\"query\":\"graph\"}},\"s\"]]}]");
  // Vector elements are written as floating point, so 1 becomes 1.0, while the integers in plain
  // comparisons above stay as they are.
  EXPECT_EQ(plan_json("SELECT * FROM t ORDER BY emb <=> [1, 0.5] LIMIT 2"),
            "[{\"Collection\":" + hash_of("t") +
                "},{\"SortByVector\":{\"field\":\"emb\",\"query\":[1.0,0.5],\"metric\":\"Cosine\"}},{\"Take\":2}]");
  // The spatial test becomes the source of the plan, and the table turns into a condition on
  // _collection. The numbers of POINT(13.4 52.5) appear swapped.
  EXPECT_EQ(plan_json("SELECT * FROM places WHERE ST_DWITHIN(loc, POINT(13.4 52.5), 1000) AND kind IN ('a', 'b')"),
            "[{\"StDWithin\":[52.5,13.4,1000.0]},{\"WhereEq\":[\"_collection\",\"places\"]},{\"WhereIn\":[\"kind\","
            "[\"a\",\"b\"]]}]");
}

}  // namespace
}  // namespace varnoke::sql
