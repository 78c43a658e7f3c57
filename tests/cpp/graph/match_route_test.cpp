// The MATCH route: which counting shortcut, expansion and index narrowing a query's shape and the
// database's indexes choose before it runs.
#include "graph/match_route.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "common/hash.h"
#include "core/database.h"
#include "core/index_build.h"
#include "sql/query.h"

namespace varnoke::graph {
namespace {

sql::MatchQuery match_of(std::string_view text) {
  sql::QueryPlan plan = sql::parse_query(text, {});
  return std::get<sql::QueryPlan::Match>(plan.v).query;
}

struct RouteCase {
  const char* query;
  MatchShortcut shortcut;
};

class MatchRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(MatchRouteTest, ShapeChoosesTheRoute) {
  Database db;
  const sql::MatchQuery q = match_of(GetParam().query);
  const MatchRoute route = choose_match_route(db, q);
  EXPECT_EQ(route.shortcut, GetParam().shortcut);
  EXPECT_FALSE(route.index_narrowing());  // no ordered index at all
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatchRouteTest,
    ::testing::Values(
        RouteCase{"SELECT COUNT(*) AS n FROM MATCH (a)-[:knows]->(b)", MatchShortcut::CountPaths},
        RouteCase{"SELECT COUNT(DISTINCT b.city) AS n FROM MATCH (a)-[:knows]->(b)", MatchShortcut::DistinctEnds},
        RouteCase{"SELECT SUM(r.w) AS s FROM MATCH (a)-[r:knows]->(b)", MatchShortcut::EdgeAggregates},
        // Conditions on the start node alone are decided on the starts the shortcut is given.
        RouteCase{"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'bo'",
                  MatchShortcut::CountPaths},
        RouteCase{"SELECT COUNT(DISTINCT b.city) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'bo' AND "
                  "b.age > 3",
                  MatchShortcut::DistinctEnds},
        // A hop's `_key` equality is left to the walk, which starts from the key's own edges.
        RouteCase{"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE b._key = 'bo'", MatchShortcut::None},
        // Conditions on later nodes, groups of one variable and aggregates of each variable alone
        // are counted per node; aggregates over two variables at once and longer hops are walked.
        RouteCase{"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) WHERE c.age < 3",
                  MatchShortcut::ChainCounts},
        RouteCase{"SELECT b.city AS k, COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a)-[:knows]->(b)<-[:knows]-(c) "
                  "WHERE a.age > 1 GROUP BY b.city",
                  MatchShortcut::ChainCounts},
        RouteCase{"SELECT SUM(a.age) AS s, MAX(b.age) AS m FROM MATCH (a)-[:knows]->(b) WHERE b.age < 3",
                  MatchShortcut::ChainCounts},
        RouteCase{"SELECT SUM(a.age + b.age) AS s FROM MATCH (a)-[:knows]->(b) WHERE b.age < 3", MatchShortcut::None},
        RouteCase{"SELECT COUNT(*) AS n FROM MATCH (a)-[:knows*1..2]->(b) WHERE b.age < 3", MatchShortcut::None},
        RouteCase{"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(a) WHERE a._key = 'bo'",
                  MatchShortcut::None}));

TEST(MatchRouteIndexes, NarrowingOnlyWithOrderedIndexesAndTheSwitchOn) {
  Database db;
  db.put_node("people/bo", R"({"_collection":"people","age":3})");
  db.put_node("pets/rex", R"({"_collection":"pets","age":3})");
  const sql::MatchQuery q = match_of("SELECT b.name FROM MATCH (a)-[:knows]->(b) WHERE b.age > 2");
  EXPECT_FALSE(choose_match_route(db, q).index_narrowing());
  rebuild_btree_index(db, "people", "age");
  rebuild_btree_index(db, "pets", "name");
  const MatchRoute route = choose_match_route(db, q);
  EXPECT_TRUE(route.index_narrowing());
  // The plan names the index of each collection on the condition's field, and only those.
  ASSERT_EQ(route.conds.size(), 1u);
  EXPECT_EQ(route.conds[0].position, 0u);  // b, the first element after the start
  ASSERT_EQ(route.conds[0].indexes.size(), 1u);
  EXPECT_EQ(route.conds[0].indexes[0].collection, seahash("people"));
  // A null literal is left to the value test: the Null key also holds nodes without the field.
  const sql::MatchQuery null_literal = match_of("SELECT b.name FROM MATCH (a)-[:knows]->(b) WHERE b.age = null");
  EXPECT_FALSE(choose_match_route(db, null_literal).index_narrowing());
  set_match_shortcuts_enabled(false);
  const MatchRoute off = choose_match_route(db, q);
  set_match_shortcuts_enabled(true);
  EXPECT_FALSE(off.index_narrowing());
  EXPECT_EQ(off.shortcut, MatchShortcut::None);
}

}  // namespace
}  // namespace varnoke::graph
