// The search index inside a database: upkeep one document at a time, SEARCH through the pipeline,
// and SEARCH_SCORE through the score evaluator.
#include "exec/search_steps.h"

#include <gtest/gtest.h>

#include <vector>

#include "../stmt/run_sql.h"
#include "core/search_indexes.h"
#include "exec_test_util.h"
#include "plan/score_expr.h"
#include "text/search_index.h"

namespace varnoke {
namespace {

using exec_testing::put;
using exec_testing::query;
using exec_testing::slugs;

const SearchIndex& index_of(const Database& db, std::string_view collection) {
  return *find_search_indexes(db)->find(collection);
}

TEST(SearchSteps, WritesChangeOnlyTheirOwnDocument) {
  Database db;
  put(db, "d", "a", R"("t":"red apple")");
  put(db, "d", "b", R"("t":"green pear")");
  testing::run_sql(db, "CREATE INDEX ON d USING search (t)");
  const NodeId c = put(db, "d", "c", R"("t":"apple pie")");
  db.remove_node("d/a");
  // A rebuild from the members would number d/d 2; upkeep in place gives it the freed index 0.
  const NodeId d = put(db, "d", "d", R"("t":"plum")");
  EXPECT_EQ(index_of(db, "d").doc_of(d), 0u);
  EXPECT_EQ(index_of(db, "d").doc_of(c), 2u);
  EXPECT_EQ(slugs(query(db, "SELECT * FROM d WHERE SEARCH('apple')")), std::vector<std::string>{"d/c"});
  EXPECT_EQ(slugs(query(db, "SELECT * FROM d WHERE SEARCH('plumm', typo => 1)")), std::vector<std::string>{"d/d"});
  // Leaving the collection leaves its index.
  db.put_node("d/c", R"({"_collection":"e","t":"apple"})");
  EXPECT_TRUE(slugs(query(db, "SELECT * FROM d WHERE SEARCH('apple')")).empty());
  EXPECT_FALSE(index_of(db, "d").doc_of(c));
}

TEST(SearchSteps, SearchWithoutASourceStepSearchesEveryIndexedCollection) {
  Database db;
  put(db, "d", "a", R"("t":"graph")");
  put(db, "e", "b", R"("t":"graph")");
  put(db, "f", "c", R"("t":"graph")");
  testing::run_sql(db, "CREATE INDEX ON d USING search (t)");
  testing::run_sql(db, "CREATE INDEX ON e USING search (t)");
  StepList steps;
  steps.push_back(Step{Step::SearchFilter{"graph", std::nullopt}});
  std::vector<std::string> found = slugs(exec_testing::rows_of(db, steps));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"d/a", "e/b"}));
  // After a filter that emptied the set, nothing comes back from other collections.
  const StepList emptied = {Step{Step::Collection{seahash("d")}}, Step{Step::WhereGt{"t", 1}},
                            Step{Step::SearchFilter{"graph", std::nullopt}}};
  EXPECT_TRUE(exec_testing::rows_of(db, emptied).empty());
}

TEST(SearchSteps, SearchScoreValues) {
  Database db;
  const NodeId one = put(db, "d", "a", R"("t":"alpha beta")");
  const NodeId hallo = put(db, "d", "b", R"("t":"hallo world")");
  const NodeId other = put(db, "x", "c", R"("t":"alpha beta")");
  testing::run_sql(db, "CREATE INDEX ON d USING search (t)");
  const SearchScores scores(db);
  EXPECT_DOUBLE_EQ(scores.search_score("alpha beta", one), 1e12 + 1e9 + 1e6 + 1000 + 1);
  EXPECT_DOUBLE_EQ(scores.search_score("alpha gamma", one), 0.5e12 + 1e9 + 500000 + 1000 + 1);
  EXPECT_DOUBLE_EQ(scores.search_score("hello", hallo), 1e12 + 0.5e9 + 1e6 + 1000 + 0.5);
  EXPECT_EQ(scores.search_score("alpha beta", other), 0);  // no index holds it
  // Through the evaluator, the kept lookups give what a new scorer gives for each node.
  const ScoreExpr expr{ScoreExpr::SearchScore{"hello alpha"}};
  for (const NodeId id : {one, hallo}) {
    SearchScorer fresh(index_of(db, "d"), "hello alpha");
    EXPECT_DOUBLE_EQ(eval_score_expr(expr, id, json::Value(), scores, {}, {}),
                     fresh.score(*index_of(db, "d").doc_of(id)));
  }
}

}  // namespace
}  // namespace varnoke
