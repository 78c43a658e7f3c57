// Allocation failures injected into MATCH, UNION and FROM-list queries at every allocation in
// turn: from the chosen allocation on, every allocation fails until the query has unwound. Each
// run either answers exactly as an undisturbed run does or throws std::bad_alloc, and the database
// answers the same afterwards. A container left half-built by a failed growth shows as a crash or,
// under the sanitizer build, as a bad free.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "../common/failing_allocations.h"
#include "core/database.h"
#include "exec/rows.h"
#include "stmt/routing.h"

namespace varnoke {
namespace {

std::string answer(const Database& db, const std::string& text) {
  std::string out;
  for (const HitRow& row : execute_pipeline(stmt::run_query(db, text))) {
    out += row.value ? json::to_string(*row.value) : row.text.value_or("");
    out += '\n';
  }
  return out;
}

class AllocationFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(AllocationFailure, EveryFailurePointThrowsBadAllocAndLeavesTheDatabaseWhole) {
  Database db;
  for (int i = 0; i < 4; ++i) {
    db.put_node("p/" + std::to_string(i), R"({"_collection": "p", "v": )" + std::to_string(i % 2) + "}");
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) db.link("p/" + std::to_string(i), "p/" + std::to_string(j), "e");
  }
  const std::string text = GetParam();
  const std::string expected = answer(db, text);
  EXPECT_GT(runs_failed_by_allocation([&] { return answer(db, text); }, expected), 0u);
  EXPECT_EQ(answer(db, text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, AllocationFailure,
    ::testing::Values(
        "SELECT a, b FROM MATCH (a:p)-[:e]->(b)",
        "SELECT a._key AS k, nodes(r) AS n FROM MATCH r = (a:p)-[:e*1..2]->(b) ORDER BY b.v DESC",
        "SELECT a FROM MATCH (a:p)-[:e]->(b) UNION SELECT b FROM MATCH (a:p)-[:e]->(b)",
        "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:e]->(b)-[:e]->(c) WHERE c.v > 0",
        "SELECT graph FROM MATCH (a:p)-[:e*1..2]->(b)",
        "SELECT x, y._key AS k FROM MATCH (a:p)-[:e]->(y), p AS x WHERE x.v = 1 ORDER BY y.v",
        "SELECT SUM(x.v) AS s FROM p AS x, p AS y", "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:e]->(b)-[:e*1..3]-(c)",
        "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:e*1..3]->(c) WHERE a._key = '1'",
        "SELECT length(p) AS h FROM MATCH SHORTEST (a:p)-[p:e*]->(b:p) WHERE a._key = '0' AND b._key = '3'",
        "SELECT nodes(p) AS n, relationships(p) AS r FROM MATCH SHORTEST (a:p)-[p:e*]->(b:p) "
        "WHERE a._key = '2' AND b._key = '1'"));

}  // namespace
}  // namespace varnoke
