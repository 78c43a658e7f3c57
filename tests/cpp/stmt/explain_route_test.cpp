// EXPLAIN names the indexes of the access plan a query runs with: over random queries and random
// index sets, the comparison rows it marks "btree" are exactly the steps the executors served
// through an ordered index, and the Score Sort rows it marks "bm25" exactly those the BM25 index's
// top k answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "exec/access_path.h"
#include "exec/rows.h"
#include "run_sql.h"
#include "stmt/explain.h"
#include "stmt/routing.h"

namespace varnoke::stmt {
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
  const bool grouped = pick(4) == 0;
  const bool aggregate = !grouped && pick(5) == 0;
  std::string q = grouped     ? "SELECT c, COUNT(*), SUM(a) FROM t"
                  : aggregate ? "SELECT COUNT(*), MAX(b) FROM t"
                  : pick(3)   ? "SELECT * FROM t"
                  : pick(2)   ? "SELECT DISTINCT c FROM t"
                              : "SELECT _key, a FROM t";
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

TEST(ExplainRoute, MarksExactlyTheIndexUsesOfTheRun) {
  std::mt19937 rng(56);
  bool some_served = false;  // the queries reach both answers of the rule
  bool some_not = false;
  bool some_top = false;  // and of the BM25 one
  bool some_sorted = false;
  for (int round = 0; round < 12; ++round) {
    Database db;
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
    for (int n = 0; n < 40; ++n) {
      const std::string q = random_query(rng);
      SCOPED_TRACE(q);
      std::set<std::size_t> explained;
      std::set<std::size_t> comparisons;
      std::set<std::size_t> explained_top;
      std::set<std::size_t> score_sorts;
      for (const HitRow& row : explain_plan(db, q)) {
        const std::size_t seq = row.value->get("seq")->as_u64();
        const std::string& step = row.value->get("step")->as_string();
        const json::Value* index = row.value->get("index");
        if (step == "Index Scan") comparisons.insert(seq);
        if (step == "Score Sort") score_sorts.insert(seq);
        if (index != nullptr && index->as_string() == "btree") explained.insert(seq);
        if (index != nullptr && index->as_string() == "bm25") explained_top.insert(seq);
      }
      IndexUseTrace trace;
      execute_pipeline(run_query(db, q));
      std::set<std::size_t> served;
      std::set<std::size_t> served_top;
      for (std::size_t pos : trace.served()) {
        if (comparisons.contains(pos)) served.insert(pos);
        if (score_sorts.contains(pos)) served_top.insert(pos);
      }
      EXPECT_EQ(explained, served);
      EXPECT_EQ(explained_top, served_top);
      some_served = some_served || !served.empty();
      some_not = some_not || served.size() < comparisons.size();
      some_top = some_top || !served_top.empty();
      some_sorted = some_sorted || served_top.size() < score_sorts.size();
    }
  }
  EXPECT_TRUE(some_served && some_not);
  EXPECT_TRUE(some_top && some_sorted);
}

}  // namespace
}  // namespace varnoke::stmt
