#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sql/lexer.h"
#include "sql/plan_cache.h"
#include "sql/query.h"
#include "sql/sql_error.h"

namespace varnoke::sql {
namespace {

using Params = std::vector<json::Value>;

json::Value array(std::vector<json::Value> values) { return json::Value(json::Array(std::move(values))); }

// The plan, or the kind and message of the SqlError thrown instead.
using Outcome = std::variant<QueryPlan, std::pair<SqlErrorKind, std::string>>;

template <class Fn>
Outcome outcome_of(Fn&& fn) {
  try {
    return fn();
  } catch (const SqlError& e) {
    return std::make_pair(e.kind(), std::string(e.what()));
  }
}

// A text run again with other values gives exactly the plan, or the error, of a fresh parse: when
// its pipeline is remembered and when it is not, and so does a prepared query's kept plan.
// (A text calling NOW() reads the clock on every parse, so two parses differ by the time between them;
// the Python reuse tests check that such a text sees the clock move.)
TEST(SqlPlanCache, BoundValuesGiveTheFreshParse) {
  const json::Value v12 = array({json::Value(1.0), json::Value(2.0)});
  const json::Value v345 = array({json::Value(3.5), json::Value(-4.0), json::Value(5.0)});
  const json::Value ints = array({json::Value(7), json::Value(std::uint64_t{8})});
  const json::Value empty = array({});
  const json::Value beyond_f32 = array({json::Value(1.0), json::Value(1e39)});
  const json::Value mixed = array({json::Value(1.0), json::Value("a")});
  const json::Value with_null = array({json::Value(1.0), json::Value(nullptr)});
  const std::vector<Params> values = {
      {v12},
      {v345},
      {ints},
      {empty},
      {v12, json::Value("extra")},
      {},
      {json::Value("s")},
      {beyond_f32},
      {mixed},
      {with_null},
      {json::Value(3.0)},
      {v12},
      {array({v12})},
      {v345},
  };
  const char* const texts[] = {
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, 3)",
      "SELECT a, b FROM t WHERE x > 2 AND VECTOR_NEAR(emb, $1, 3) ORDER BY a LIMIT 2",
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, $2, 3)",
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, 3) AND VECTOR_NEAR(emb, [1, 2], 2)",
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1, 2], 3) OR VECTOR_NEAR(emb, $1, 3)",
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, 3) ORDER BY emb <-> $1",
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, $1)",
      "SELECT * FROM t WHERE _key = $1",
      "SELECT COUNT(*) AS n FROM MATCH (a:t)-[:r]->(b) WHERE a._key = $1 LIMIT 3",
      "SELECT * FROM MATCH (a:t)-[:r]->(b) WHERE VECTOR_NEAR(a.emb, $1, 3)",
      "SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, 3",
  };
  for (const char* text : texts) {
    PreparedPlan prepared(tokenize_sql(text));
    for (const Params& params : values) {
      // Twice: the first run may be the one that remembers the text.
      for (int run = 0; run < 2; ++run) {
        const Outcome fresh = outcome_of([&] { return parse_query(text, params); });
        EXPECT_EQ(outcome_of([&] { return parse_query_with_params(text, params); }), fresh)
            << text << " with " << params.size() << " value(s), run " << run;
        EXPECT_EQ(outcome_of([&] { return *prepared.plan(params); }), fresh)
            << "prepared " << text << " with " << params.size() << " value(s), run " << run;
      }
    }
  }
}

// The remembered pipeline is not changed by a run: each run gets its own vector.
TEST(SqlPlanCache, EachRunHasItsOwnVector) {
  const std::string text = "SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, 4)";
  const QueryPlan first = parse_query_with_params(text, {array({json::Value(1.0)})});
  const QueryPlan second = parse_query_with_params(text, {array({json::Value(2.0), json::Value(3.0)})});
  const QueryPlan third = parse_query_with_params(text, {array({json::Value(1.0)})});
  const auto query = [](const QueryPlan& plan) {
    for (const Step& step : std::get<QueryPlan::Steps>(plan.v).steps) {
      if (const auto* near = std::get_if<Step::VectorNear>(&step.v)) return near->query;
    }
    return std::vector<float>{-1.0f};
  };
  EXPECT_EQ(query(first), std::vector<float>{1.0f});
  EXPECT_EQ(query(second), (std::vector<float>{2.0f, 3.0f}));
  EXPECT_EQ(third, first);
}

}  // namespace
}  // namespace varnoke::sql
