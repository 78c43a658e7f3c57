// EXPLAIN names the indexes of the access plan a query runs with: over random queries and random
// index sets, the comparison and GroupBy rows it marks "btree" are exactly the steps the executors
// served through an ordered index (grouped and DISTINCT rows through the plan of their node set or
// the group walk), the set steps it marks exactly those whose sub-query an ordered index served,
// the Score Sort rows it marks "bm25" exactly those the BM25 index's top k answered, and a MATCH
// or multi-FROM row is marked exactly when the route a MATCH of it runs by narrows a condition's
// nodes through one. EXPLAIN ANALYZE gives the same rows, and names on the rows of a Sort an
// ordered index could serve, of a Collection step under a `_key` or `_id` condition and of a
// numeric test run with its collection's listing how each ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/hash.h"
#include "core/database.h"
#include "exec/access_path.h"
#include "exec/rows.h"
#include "exec/step_kinds.h"
#include "plan/plan_depth.h"
#include "plan/step.h"
#include "run_sql.h"
#include "sql/query.h"
#include "stmt/explain.h"
#include "stmt/routing.h"

namespace varnoke {

// What a trace noted of index use.
class IndexUseTraceProbe {
 public:
  static const std::vector<std::size_t>& served(const IndexUseTrace& trace) { return trace.served_; }
  static const std::vector<std::size_t>& served_top(const IndexUseTrace& trace) { return trace.served_top_; }
};

namespace stmt {
namespace {

using testing::run_sql;

// Conditions over indexed and unindexed fields, ranges, IN, null, text searches
// and a vector step after which the set is no longer the collection's members alone.
const std::vector<std::string> kConditions = {
    "a = 3",
    "a > 2",
    "a <= 5",
    "a BETWEEN 1 AND 4",
    "a IN (1, 2, 9)",
    "a != 4",
    "b >= 0.5",
    "b < 2.5",
    "c = 'x'",
    "c IN ('x', 'z')",
    "c = null",
    "c != 'y'",
    "a NOT IN (1, 2)",
    "c IS NULL",
    "(a = 1 OR b > 2)",
    "NOT a = 3",
    "a IN (1, 'x')",
    "d LIKE '%ap%'",
    "d ILIKE '%PE%'",
    "BM25(d, 'apple') > 0",
    "VECTOR_NEAR(emb, [0.1, 0.2], 3)",
};
const std::vector<std::string> kIndexes = {
    "CREATE INDEX ON t USING btree (a)", "CREATE INDEX ON t USING btree (b)",  "CREATE INDEX ON t USING btree (c)",
    "CREATE INDEX ON t USING gin (d)",   "CREATE INDEX ON t USING search (d)", "CREATE INDEX ON t USING hnsw (emb)",
    "CREATE INDEX ON t USING bm25 (d)",
};
// Score orders: the BM25 top k serves a descending BM25 score alone.
const std::vector<std::string> kScoreOrders = {
    "BM25(d, 'apple') DESC",    "BM25(d, 'apple pear') DESC", "BM25(d, 'apple')",
    "BM25(d, 'plum') * 2 DESC", "BM25(e, 'apple') DESC",
};

std::string random_query(std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const bool grouped = pick(3) == 0;
  const bool aggregate = !grouped && pick(5) == 0;
  const char* grouping[] = {"SELECT c, COUNT(*), SUM(a) FROM t", "SELECT c, COUNT(*) FROM t",
                            "SELECT c, MIN(b) AS m FROM t", "SELECT c FROM t", "SELECT DISTINCT c, COUNT(*) FROM t"};
  const char* plain[] = {"SELECT * FROM t", "SELECT DISTINCT c FROM t", "SELECT _key, a FROM t",
                         "SELECT DISTINCT a, c FROM t"};
  std::string q = grouped     ? grouping[pick(std::size(grouping))]
                  : aggregate ? "SELECT COUNT(*), MAX(b) FROM t"
                              : plain[pick(std::size(plain))];
  const std::size_t conditions = pick(4);
  for (std::size_t i = 0; i < conditions; ++i)
    q += (i == 0 ? " WHERE " : " AND ") + kConditions[pick(kConditions.size())];
  if (grouped) q += pick(3) ? " GROUP BY c" : " GROUP BY c HAVING COUNT(*) > 1";
  if (!aggregate && !grouped && pick(3) == 0) {
    q += " ORDER BY " + kScoreOrders[pick(kScoreOrders.size())];
  } else if (!aggregate && pick(2)) {
    q += pick(6) == 0 ? std::string(" ORDER BY a, b DESC")
                      : std::string(" ORDER BY ") + "abc"[pick(3)] + (pick(2) ? " DESC" : "");
  }
  if (!aggregate && pick(2)) q += " LIMIT " + std::to_string(pick(6));
  if (!aggregate && pick(4) == 0) q += " OFFSET 1";
  return q;
}

// The rows EXPLAIN marks "btree", among the comparison, GroupBy and set step rows (`checked`), and
// the Score Sort rows (`score_sorts`) it marks "bm25" (`explained_top`).
std::set<std::size_t> explained_rows(const std::vector<HitRow>& rows, std::set<std::size_t>& checked,
                                     std::set<std::size_t>* score_sorts = nullptr,
                                     std::set<std::size_t>* explained_top = nullptr) {
  std::set<std::size_t> explained;
  for (const HitRow& row : rows) {
    const std::size_t seq = row.value->get("seq")->as_u64();
    const std::string& step = row.value->get("step")->as_string();
    const json::Value* index = row.value->get("index");
    if (step == "Index Scan" || step == "GroupBy" || step == "Intersect" || step == "Union" || step == "Subtract")
      checked.insert(seq);
    if (step == "Score Sort" && score_sorts != nullptr) score_sorts->insert(seq);
    if (index != nullptr && index->as_string() == "btree") explained.insert(seq);
    if (index != nullptr && index->as_string() == "bm25" && explained_top != nullptr) explained_top->insert(seq);
  }
  return explained;
}

std::set<std::size_t> explained_rows(const Database& db, const std::string& q, std::set<std::size_t>& checked,
                                     std::set<std::size_t>* score_sorts = nullptr,
                                     std::set<std::size_t>* explained_top = nullptr) {
  return explained_rows(explain_plan(db, q), checked, score_sorts, explained_top);
}

// The rows of the table the random queries read, and a random half of the indexes.
void fill_table(Database& db, std::mt19937& rng) {
  for (int i = 0; i < 40; ++i) {
    const std::string words[] = {"apple pear", "grape", "peach apple", "plum"};
    std::string row = "INSERT INTO t (_key, a, b, c, d, emb) VALUES ('k" + std::to_string(i) + "', " +
                      std::to_string(i % 7) + ", " + std::to_string(i % 5) + ".5, '" + "xyz"[i % 3] + "', '" +
                      words[i % 4] + "', [0." + std::to_string(i % 9) + ", 0.5])";
    run_sql(db, row);
  }
  for (const std::string& index : kIndexes) {
    if (rng() % 2) run_sql(db, index);
  }
}

// The rows as text.
std::string text_of(const std::vector<HitRow>& rows) {
  std::string text;
  for (const HitRow& row : rows)
    text += row.slug + " " + (row.value ? json::to_string(*row.value) : row.text.value_or("")) + "\n";
  return text;
}

// EXPLAIN ANALYZE's step rows are EXPLAIN's with a "route" member on the rows of the steps whose
// route the run names: a Sort, a Collection step ("Seq Scan") or a numeric test ("Index Scan").
void expect_explain_rows_with_routes(const Database& db, const std::string& q) {
  std::vector<HitRow> analyzed = explain_analyze(db, q);
  ASSERT_FALSE(analyzed.empty());
  EXPECT_EQ(analyzed.back().value->get("step")->as_string(), "Actual Results");
  analyzed.pop_back();
  const std::map<std::string, std::set<std::string>> steps_of = {{"index walk", {"Sort"}},
                                                                 {"sort", {"Sort"}},
                                                                 {"key lookup", {"Seq Scan"}},
                                                                 {"members", {"Seq Scan"}},
                                                                 {"number column", {"Index Scan"}}};
  for (HitRow& row : analyzed) {
    json::Object& members = row.value->as_object();
    const json::Value* route = members.find("route");
    if (route == nullptr) continue;
    const auto known = steps_of.find(route->as_string());
    ASSERT_NE(known, steps_of.end()) << route->as_string();
    EXPECT_TRUE(known->second.contains(members.find("step")->as_string())) << json::to_string(*row.value);
    members.erase("route");
  }
  EXPECT_EQ(text_of(analyzed), text_of(explain_plan(db, q)));
}

TEST(ExplainRoute, MarksExactlyTheIndexUsesOfTheRun) {
  std::mt19937 rng(56);
  bool some_served = false;  // the queries reach both answers of the rule
  bool some_not = false;
  bool some_top = false;  // and of the BM25 one
  bool some_sorted = false;
  for (int round = 0; round < 12; ++round) {
    Database db;
    fill_table(db, rng);
    for (int n = 0; n < 40; ++n) {
      const std::string q = random_query(rng);
      SCOPED_TRACE(q);
      std::set<std::size_t> checked;
      std::set<std::size_t> score_sorts;
      std::set<std::size_t> explained_top;
      const std::set<std::size_t> explained = explained_rows(db, q, checked, &score_sorts, &explained_top);
      IndexUseTrace trace;
      execute_pipeline(run_query(db, q));
      std::set<std::size_t> served;
      std::set<std::size_t> served_top;
      for (std::size_t pos : IndexUseTraceProbe::served(trace)) {
        if (checked.contains(pos)) served.insert(pos);
      }
      for (std::size_t pos : IndexUseTraceProbe::served_top(trace)) {
        if (score_sorts.contains(pos)) served_top.insert(pos);
      }
      EXPECT_EQ(explained, served);
      EXPECT_EQ(explained_top, served_top);
      expect_explain_rows_with_routes(db, q);
      some_served = some_served || !served.empty();
      some_not = some_not || served.size() < checked.size();
      some_top = some_top || !served_top.empty();
      some_sorted = some_sorted || served_top.size() < score_sorts.size();
    }
  }
  EXPECT_TRUE(some_served && some_not);
  EXPECT_TRUE(some_top && some_sorted);
}

StepList query_steps(const std::string& q) { return std::get<sql::QueryPlan::Steps>(sql::parse_query(q, {}).v).steps; }

// A random query's steps with an Intersect, Union or Subtract step put in at a random place, whose
// sub-query is another random query's steps, itself holding a set step now and then.
StepList random_set_steps(std::mt19937& rng, int depth = 0) {
  StepList steps = query_steps(random_query(rng));
  StepList sub = depth < 2 && rng() % 3 == 0 ? random_set_steps(rng, depth + 1) : query_steps(random_query(rng));
  const std::size_t kind = rng() % 3;
  Step set = kind == 0   ? Step(Step::Intersect{std::move(sub)})
             : kind == 1 ? Step(Step::Union{std::move(sub)})
                         : Step(Step::Subtract{std::move(sub)});
  const std::size_t at = 1 + rng() % steps.size();
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), std::move(set));
  return steps;
}

// Set steps run their sub-queries by plans made with the pipeline's, before any step runs: EXPLAIN
// marks a set step exactly when an ordered index served a step of its sub-query, at any depth.
TEST(ExplainRoute, SetStepsRunTheSubQueryPlansExplainPrints) {
  std::mt19937 rng(58);
  bool some_served = false;
  bool some_not = false;
  for (int round = 0; round < 8; ++round) {
    Database db;
    fill_table(db, rng);
    for (int n = 0; n < 40; ++n) {
      const StepList steps = random_set_steps(rng);
      std::string text;
      for (const HitRow& row : explain_steps(db, steps)) text += json::to_string(*row.value) + "\n";
      SCOPED_TRACE(text);
      std::set<std::size_t> checked;
      const std::set<std::size_t> explained = explained_rows(explain_steps(db, steps), checked);
      IndexUseTrace trace;
      execute_steps(db, steps);
      std::set<std::size_t> served;
      for (std::size_t pos : IndexUseTraceProbe::served(trace)) {
        if (checked.contains(pos)) served.insert(pos);
      }
      EXPECT_EQ(explained, served);
      for (std::size_t pos : checked) {
        if (!step_is<Step::Intersect, Step::Union, Step::Subtract>(steps[pos])) continue;
        some_served = some_served || served.contains(pos);
        some_not = some_not || !served.contains(pos);
      }
    }
  }
  EXPECT_TRUE(some_served && some_not);
}

// The sub-query's route is in the plan, and EXPLAIN prints it; past the nesting bound a sub-query
// has no plan and yields nothing.
TEST(ExplainRoute, SubQueryPlansAreMadeWithThePipelines) {
  Database db;
  for (int i = 0; i < 10; ++i)
    run_sql(db, "INSERT INTO t (_key, a) VALUES ('k" + std::to_string(i) + "', " + std::to_string(i % 4) + ")");
  run_sql(db, "CREATE INDEX ON t USING btree (a)");
  const StepList sub = query_steps("SELECT * FROM t WHERE a = 2");
  const StepList steps = {Step::Collection{seahash("t")}, Step::Subtract{sub}};
  const AccessPlan plan = choose_access(db, steps);
  ASSERT_NE(plan.sub_plan(1), nullptr);
  ASSERT_NE(plan.sub_plan(1)->route(0), nullptr);
  EXPECT_EQ(plan.sub_plan(1)->route(0)->access, CollectionAccess::Equality);
  std::set<std::size_t> checked;
  EXPECT_EQ(explained_rows(explain_steps(db, steps), checked), std::set<std::size_t>{1});
  EXPECT_EQ(execute_steps(db, steps).size(), 8u);

  // Each level nests the one before in a Union; the innermost lists the collection.
  const auto nested = [](int levels) {
    StepList inner = {Step::Collection{seahash("t")}};
    for (int i = 0; i < levels; ++i) inner = StepList{Step::Union{inner}};
    return inner;
  };
  EXPECT_EQ(execute_steps(db, nested(kMaxPlanDepth)).size(), 10u);
  EXPECT_TRUE(execute_steps(db, nested(kMaxPlanDepth + 1)).empty());
}

// Grouped and DISTINCT rows whose OFFSET and LIMIT count rows: the node set runs by a plan of its
// own, made with the query's, whose routes EXPLAIN prints. A range on an indexed field with a LIMIT
// would be cut to the window if the LIMIT counted nodes.
TEST(ExplainRoute, GroupedAndDistinctRowsRunTheirNodeSetsPlan) {
  Database db;
  for (int i = 0; i < 30; ++i) {
    run_sql(db, "INSERT INTO t (_key, a, c) VALUES ('k" + std::to_string(i) + "', " + std::to_string(i % 6) + ", '" +
                    "xyz"[i % 3] + "')");
  }
  run_sql(db, "CREATE INDEX ON t USING btree (a)");
  run_sql(db, "CREATE INDEX ON t USING btree (c)");
  for (const char* q :
       {"SELECT DISTINCT c FROM t WHERE a > 1 LIMIT 2", "SELECT c, COUNT(*) FROM t WHERE a > 1 GROUP BY c LIMIT 2",
        "SELECT c FROM t WHERE a = 3 GROUP BY c ORDER BY c LIMIT 1 OFFSET 1"}) {
    SCOPED_TRACE(q);
    const StepList steps = std::get<sql::QueryPlan::Steps>(sql::parse_query(q, {}).v).steps;
    const AccessPlan plan = choose_access(db, steps);
    ASSERT_NE(plan.node_set, nullptr);
    const NodeSetPlan& nodes = *plan.node_set;
    EXPECT_FALSE(std::any_of(nodes.steps.begin(), nodes.steps.end(),
                             [](const Step& step) { return std::holds_alternative<Step::Take>(step.v); }));
    // The comparison is served by a route of the node set's plan that no LIMIT cuts.
    ASSERT_NE(nodes.plan.route(0), nullptr);
    EXPECT_FALSE(nodes.plan.route(0)->limit.has_value());
    std::set<std::size_t> checked;
    EXPECT_EQ(explained_rows(db, q, checked), std::set<std::size_t>{1});
  }
  // The group walk reads the group field's index: EXPLAIN marks the GroupBy row, and no node set
  // is planned.
  const char* walk = "SELECT c, COUNT(*) FROM t GROUP BY c LIMIT 2";
  const StepList steps = std::get<sql::QueryPlan::Steps>(sql::parse_query(walk, {}).v).steps;
  const AccessPlan plan = choose_access(db, steps);
  ASSERT_TRUE(plan.group_walk.has_value());
  EXPECT_EQ(plan.node_set, nullptr);
  std::set<std::size_t> checked;
  EXPECT_EQ(explained_rows(db, walk, checked), std::set<std::size_t>{plan.group_walk->group_at});
}

// The "route" members of EXPLAIN ANALYZE's rows, by "seq".
std::map<std::size_t, std::string> analyzed_routes(const Database& db, const std::string& q) {
  std::map<std::size_t, std::string> routes;
  for (const HitRow& row : explain_analyze(db, q)) {
    if (const json::Value* route = row.value->get("route"))
      routes[row.value->get("seq")->as_u64()] = route->as_string();
  }
  return routes;
}

std::string answer(const Database& db, const std::string& q) { return text_of(execute_pipeline(run_query(db, q))); }

using Routes = std::map<std::size_t, std::string>;

// A Sort an ordered index could serve walks the index or, over a set much smaller than the entries
// the walk would pass, reads its set's keys and sorts them: EXPLAIN ANALYZE names which on the
// Sort's row, with and without LIMIT and OFFSET, in both directions, under DISTINCT too. A
// Collection step under a `_key` or `_id` condition looks its members up, or lists them when the
// keys are many against its members. The rows are those of the same table without the index, and
// EXPLAIN names no route.
TEST(ExplainRoute, AnalyzeNamesHowSortsAndKeyLookupsRan) {
  Database indexed;
  Database plain;
  // Sixty rows: `a` a distinct number each, `b` six values, `u` thirty (two rows each).
  for (Database* db : {&indexed, &plain}) {
    for (int i = 0; i < 60; ++i) {
      run_sql(*db, "INSERT INTO t (_key, a, b, u) VALUES ('k" + std::to_string(i) + "', " +
                       std::to_string(i * 37 % 60) + ", " + std::to_string(i % 6) + ", " + std::to_string(i % 30) +
                       ")");
    }
  }
  run_sql(indexed, "CREATE INDEX ON t USING btree (a)");
  std::string many_keys = "SELECT _key FROM t WHERE _key IN ('k0'";
  for (int i = 1; i < 70; ++i) many_keys += ", 'k" + std::to_string(i) + "'";
  many_keys += ")";
  const std::vector<std::pair<std::string, Routes>> cases = {
      // The whole table: the index in the Sort's order, by its own route or walked to the LIMIT.
      {"SELECT _key FROM t ORDER BY a", {{1, "index walk"}}},
      {"SELECT _key FROM t ORDER BY a DESC", {{1, "index walk"}}},
      {"SELECT _key FROM t ORDER BY a LIMIT 4", {{1, "index walk"}}},
      {"SELECT _key, b FROM t ORDER BY a DESC LIMIT 4 OFFSET 2", {{1, "index walk"}}},
      // Fifty rows of sixty: the walk pays.
      {"SELECT _key FROM t WHERE b < 5 ORDER BY a", {{2, "index walk"}}},
      {"SELECT _key FROM t WHERE b < 5 ORDER BY a DESC LIMIT 3", {{2, "index walk"}}},
      {"SELECT _key FROM t WHERE b < 5 AND a > 10 ORDER BY a DESC", {{3, "index walk"}}},
      // Two rows of sixty: their keys are read and sorted.
      {"SELECT _key FROM t WHERE u = 1 ORDER BY a", {{2, "sort"}}},
      {"SELECT _key FROM t WHERE u = 1 ORDER BY a DESC", {{2, "sort"}}},
      {"SELECT _key FROM t WHERE u = 1 ORDER BY a LIMIT 1 OFFSET 1", {{2, "sort"}}},
      {"SELECT _key FROM t WHERE u = 1 ORDER BY a DESC LIMIT 5", {{2, "sort"}}},
      {"SELECT DISTINCT b FROM t WHERE u = 1 ORDER BY a LIMIT 1", {{3, "sort"}}},
      // No index orders the sort: no route named.
      {"SELECT _key FROM t ORDER BY b", {}},
      {"SELECT _key FROM t ORDER BY a, b", {}},
      {"SELECT b, COUNT(*) FROM t WHERE u < 9 GROUP BY b ORDER BY b LIMIT 2", {}},
      // `_key` and `_id` looked up; seventy keys against sixty members are read off the listing.
      {"SELECT _key FROM t WHERE _key = 'k3'", {{0, "key lookup"}}},
      {"SELECT _key FROM t WHERE _id IN ('t/k3', 't/k40') ORDER BY a DESC", {{0, "key lookup"}, {2, "sort"}}},
      {many_keys, {{0, "members"}}},
  };
  for (const auto& [q, routes] : cases) {
    SCOPED_TRACE(q);
    EXPECT_EQ(analyzed_routes(indexed, q), routes);
    EXPECT_EQ(answer(indexed, q), answer(plain, q));
    for (const HitRow& row : explain_plan(indexed, q)) EXPECT_EQ(row.value->get("route"), nullptr);
  }
}

// The listings the run picks: a condition on `_key` over a collection whose members mostly hold a
// `_key` of their own lists the members (the census finds too many a lookup would miss); a numeric
// test right after the listing of a collection of 4096 members or more runs with it in one pass over
// the member's number column. The answers are those of the same conditions in forms neither takes.
TEST(ExplainRoute, AnalyzeNamesTheListingsTheRunPicks) {
  Database db;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    db.put_node("odd/x" + n, R"({"_collection":"odd","_key":"k)" + n + R"(","v":)" + n + "}");
  }
  for (int i = 0; i < 4100; ++i) {
    db.put_node("n/" + std::to_string(i), R"({"_collection":"n","v":)" + std::to_string(i % 100) + "}");
  }
  const std::vector<std::tuple<std::string, Routes, std::string>> cases = {
      {"SELECT _key FROM odd WHERE _key = 'k5'", {{0, "members"}}, "SELECT _key FROM odd WHERE _key = 'k5' OR zz = 1"},
      {"SELECT _key FROM odd WHERE _id = 'odd/x5'",
       {{0, "key lookup"}},
       "SELECT _key FROM odd WHERE _id = 'odd/x5' OR zz = 1"},
      {"SELECT _key FROM n WHERE v > 97", {{1, "number column"}}, "SELECT _key FROM n WHERE _key != '-' AND v > 97"},
      {"SELECT COUNT(*) FROM n WHERE v = 3",
       {{1, "number column"}},
       "SELECT COUNT(*) FROM n WHERE _key != '-' AND v = 3"},
      {"SELECT _key FROM n WHERE v BETWEEN 3 AND 4 ORDER BY v DESC LIMIT 3",
       {{1, "number column"}},
       "SELECT _key FROM n WHERE _key != '-' AND v BETWEEN 3 AND 4 ORDER BY v DESC LIMIT 3"},
      // Too short a list, or a test on a text.
      {"SELECT _key FROM odd WHERE v > 97", {}, "SELECT _key FROM odd WHERE _key != '-' AND v > 97"},
      {"SELECT _key FROM n WHERE v = 'x'", {}, "SELECT _key FROM n WHERE _key != '-' AND v = 'x'"},
  };
  for (const auto& [q, routes, unrouted] : cases) {
    SCOPED_TRACE(q);
    EXPECT_EQ(analyzed_routes(db, q), routes);
    EXPECT_TRUE(analyzed_routes(db, unrouted).empty());
    EXPECT_EQ(answer(db, q), answer(db, unrouted));
  }
  // An ordered index answers the test itself.
  run_sql(db, "CREATE INDEX ON n USING btree (v)");
  EXPECT_TRUE(analyzed_routes(db, "SELECT _key FROM n WHERE v > 97").empty());
}

// MATCH conditions on literals over nodes of several collections, some with ordered indexes on the
// fields they test; ordered, DISTINCT, counting (a shortcut, which narrows nothing), UNION and
// multi-FROM forms.
std::string random_match(std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* conditions[] = {"b.age > 2", "b.age = 3",  "b.name = 'n1'", "b.age = null",
                              "a.age < 4", "b.age != 1", "b.flag = true", "b.name > 'n'"};
  const char* heads[] = {"SELECT b.name AS name FROM MATCH (a:people)-[:knows]->(b)",
                         "SELECT a._key AS a, b._key AS b FROM MATCH (a)-[:knows]->(b)",
                         "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)",
                         "SELECT DISTINCT b.age AS age FROM MATCH (a:people)-[:knows]->(b)"};
  const auto one = [&] {
    std::string q = heads[pick(std::size(heads))];
    const std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i)
      q += (i == 0 ? " WHERE " : " AND ") + std::string(conditions[pick(std::size(conditions))]);
    return q;
  };
  std::string q = one();
  if (pick(5) == 0) {
    // A MATCH item in a FROM list, beside a collection item that always has rows.
    const char* item_conds[] = {"b.age = 3", "b.name = 'n1'", "b.flag = true", "b.age = null", "a.age = 2"};
    std::string item = "MATCH (a:people)-[:knows]->(b)";
    if (pick(3)) item += std::string(" WHERE ") + item_conds[pick(std::size(item_conds))];
    return pick(2) ? "SELECT c._key AS c, b._key AS b FROM people AS c, " + item
                   : "SELECT c._key AS c, b._key AS b FROM " + item + ", people AS c";
  }
  if (pick(4) == 0)
    return "SELECT b._key AS b FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 1 UNION " +
           std::string("SELECT b._key AS b FROM MATCH (a:pets)-[:knows]->(b) WHERE b.name = 'n2'");
  if (q.find("COUNT") == std::string::npos && pick(2))
    q += q.find("DISTINCT") != std::string::npos ? " ORDER BY age" : " ORDER BY b.age";
  if (pick(3) == 0) q += " LIMIT " + std::to_string(1 + pick(4));
  return q;
}

TEST(ExplainRoute, MarksMatchRowsExactlyWhenAnIndexNarrows) {
  std::mt19937 rng(57);
  bool some_served = false;
  bool some_not = false;
  const std::vector<std::string> indexes = {
      "CREATE INDEX ON people USING btree (age)", "CREATE INDEX ON pets USING btree (age)",
      "CREATE INDEX ON pets USING btree (name)", "CREATE INDEX ON people USING hash (flag)"};
  for (int round = 0; round < 10; ++round) {
    Database db;
    for (int i = 0; i < 12; ++i) {
      const std::string collection = i % 3 == 0 ? "pets" : "people";
      const std::string slug = collection + "/n" + std::to_string(i);
      db.put_node(slug, "{\"_collection\":\"" + collection + "\",\"age\":" + std::to_string(i % 5) + ",\"name\":\"n" +
                            std::to_string(i % 4) + "\",\"flag\":" + (i % 2 ? "true" : "false") + "}");
    }
    for (int i = 0; i < 12; ++i) {
      const auto slug = [](int n) { return std::string(n % 3 == 0 ? "pets" : "people") + "/n" + std::to_string(n); };
      db.link(slug(i), slug((i * 5 + 1) % 12), "knows");
      db.link(slug(i), slug((i + 7) % 12), "knows");
    }
    for (const std::string& index : indexes) {
      if (rng() % 2) run_sql(db, index);
    }
    for (int n = 0; n < 30; ++n) {
      const std::string q = random_match(rng);
      SCOPED_TRACE(q);
      const std::vector<HitRow> rows = explain_plan(db, q);
      ASSERT_EQ(rows.size(), 1u);
      const bool explained = rows[0].value->get("index") != nullptr;
      IndexUseTrace trace;
      execute_pipeline(run_query(db, q));
      const bool served = !IndexUseTraceProbe::served(trace).empty();
      EXPECT_EQ(explained, served);
      some_served = some_served || served;
      some_not = some_not || !served;
    }
  }
  EXPECT_TRUE(some_served && some_not);
}

}  // namespace
}  // namespace stmt
}  // namespace varnoke
