// Allocation failures injected into SELECT, UPDATE and DELETE through the executor at every
// allocation in turn: from the chosen allocation on, every allocation fails until the statement has
// unwound. A query either answers exactly as an undisturbed run does or throws std::bad_alloc, and
// the database answers the same afterwards. A hash table left half-built by a failed growth shows as
// a crash or, under the sanitizer build, as a bad free.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "../common/failing_allocations.h"
#include "../stmt/run_sql.h"
#include "core/database.h"
#include "exec/rows.h"
#include "stmt/routing.h"

namespace varnoke {
namespace {

// Puts each row on a line of its own, so two answers are equal only if they hold the same rows in
// the same order. A row with neither value nor text still shows its slug.
std::string answer(const Database& db, const std::string& text) {
  std::string out;
  for (const HitRow& row : execute_pipeline(stmt::run_query(db, text))) {
    out += row.slug + ' ';
    out += row.value ? json::to_string(*row.value) : row.text.value_or("");
    out += '\n';
  }
  return out;
}

// Collections c (every index kind, vectors) and u (no index) with the same documents.
void fill(Database& db) {
  const char* words[] = {"apple pie", "graph zebra", "apple graph", "plum tart", "zebra crossing"};
  for (const char* collection : {"c", "u"}) {
    // n runs from 0 to 4 and s from s0 to s2, so values repeat and GROUP BY and DISTINCT have
    // something to merge. The text follows i % 5 just as n does. The points form a grid of 4 by 3
    // without duplicates.
    for (int i = 0; i < 12; ++i) {
      const std::string key = std::string(collection) + "/" + std::to_string(i);
      db.put_node(key, std::string(R"({"_collection": ")") + collection + R"(", "n": )" + std::to_string(i % 5) +
                           R"(, "s": "s)" + std::to_string(i % 3) + R"(", "t": ")" + words[i % 5] +
                           R"(", "g": {"type": "Point", "coordinates": [)" + std::to_string(i % 4) + ", " +
                           std::to_string(i / 4) + "]}}");
      if (collection == std::string("c")) {
        db.put_vector(key, "emb", {static_cast<float>(i % 7), 1.0f, static_cast<float>(i % 3)});
      }
    }
  }
  // The indexes are created once the documents and vectors of c are stored. Nothing is created on
  // u, so the same query text can be run against a collection with indexes and one without.
  for (const char* index :
       {"btree (n)", "hash (s)", "gin (t)", "bm25 (t)", "search (t)", "spatial (g)", "hnsw (emb)"}) {
    testing::run_sql(db, std::string("CREATE INDEX ON c USING ") + index);
  }
}

class ExecQueryAllocationFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(ExecQueryAllocationFailure, EveryFailurePointThrowsBadAllocOrAnswersAsUndisturbed) {
  Database db;
  fill(db);
  const std::string text = GetParam();
  // The reference answer is taken before any failure is injected. It must not be empty, or a query
  // that finds nothing would compare equal without showing much.
  const std::string expected = answer(db, text);
  ASSERT_FALSE(expected.empty());
  // At least one run has to fail, which shows that the injected failures reach the query. One
  // database serves all the runs because a SELECT takes it as const.
  EXPECT_GT(runs_failed_by_allocation([&] { return answer(db, text); }, expected), 0u);
  EXPECT_EQ(answer(db, text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Selects, ExecQueryAllocationFailure,
    ::testing::Values("SELECT _key FROM c WHERE n = 2", "SELECT _key FROM u WHERE n >= 3",
                      "SELECT _key FROM c WHERE s = 's1'", "SELECT _key FROM u WHERE s = 's1'",
                      "SELECT _key FROM c WHERE n IN (1, 4) AND s IN ('s0', 's2')",
                      "SELECT _key FROM u WHERE n IN (1, 4)", "SELECT _key FROM c WHERE t LIKE '%ple%'",
                      "SELECT _key FROM u WHERE t LIKE '%ple%'", "SELECT _key, n FROM c ORDER BY n DESC, _key LIMIT 5",
                      "SELECT _key, n FROM u ORDER BY n, _key DESC LIMIT 3", "SELECT DISTINCT n FROM c",
                      "SELECT DISTINCT s, n FROM u", "SELECT s, COUNT(*) AS k, SUM(n) AS m FROM c GROUP BY s",
                      "SELECT n, COUNT(*) AS k FROM u GROUP BY n",
                      "SELECT COUNT(*) AS k, SUM(n) AS m, MIN(s) AS lo FROM c WHERE n > 0",
                      "SELECT SUM(n) AS m, MAX(n) AS hi FROM u",
                      "SELECT _key FROM c WHERE BM25(t, 'apple zebra') > 0.1 ORDER BY BM25(t, 'apple zebra') DESC",
                      "SELECT _key FROM c WHERE SEARCH('graph')", "SELECT _key FROM c WHERE SEARCH('aple', typo => 1)",
                      "SELECT _key FROM c WHERE ST_DWithin(g, POINT(1 1), 200000)",
                      "SELECT _key FROM u WHERE ST_DWithin(g, POINT(1 1), 200000)",
                      "SELECT _key FROM c WHERE VECTOR_NEAR(emb, [1.0, 1.0, 0.0], 4)",
                      "SELECT _key FROM c WHERE n > 0 AND VECTOR_NEAR(emb, [2.0, 1.0, 1.0], 3)"));

class ExecWriteAllocationFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(ExecWriteAllocationFailure, EveryFailurePointThrowsBadAllocOrWritesAsUndisturbed) {
  const std::string text = GetParam();
  // Both collections are read although a statement writes to one, so a stray change in the other
  // would show. ORDER BY _key makes the text independent of storage order.
  const auto contents = [](const Database& db) {
    return answer(db, "SELECT n, s, t, g FROM c ORDER BY _key") + answer(db, "SELECT n, s, t, g FROM u ORDER BY _key");
  };
  Database undisturbed;
  fill(undisturbed);
  testing::run_sql(undisturbed, text);
  const std::string expected = contents(undisturbed);
  std::size_t failures = 0;
  // Moves the first failing allocation one further each round, and ends when the statement
  // finishes without reaching it.
  for (long point = 0;; ++point) {
    // Each round needs a new database, since a write that failed halfway may have changed the old
    // one. It is filled before failures are switched on, so that only the statement meets them.
    Database db;
    fill(db);
    fail_allocations_from(point);
    try {
      testing::run_sql(db, text);
      // The flag is read before injection is switched off, and both come before contents, whose
      // own allocations must succeed.
      const bool failed = allocation_failed();
      fail_allocations_from(-1);
      EXPECT_EQ(contents(db), expected) << "failure point " << point;
      // A statement may finish although an allocation failed along the way. Its result must then
      // still match, and the loop goes on to later points.
      if (!failed) break;
    } catch (const std::bad_alloc&) {
      // Switched off first, because the query and the message below allocate too.
      fail_allocations_from(-1);
      ++failures;
      EXPECT_NO_THROW(contents(db)) << "failure point " << point;  // a failed write leaves a database that answers
    }
  }
  EXPECT_GT(failures, 0u);
}

// The statements touch several documents each: s = 's1' matches 4 in c, n >= 2 matches 6 in u, and
// the two deletes remove 5 each.
INSTANTIATE_TEST_SUITE_P(Writes, ExecWriteAllocationFailure,
                         ::testing::Values("UPDATE c SET n = 9 WHERE s = 's1'", "UPDATE u SET t = 'kiwi' WHERE n >= 2",
                                           "DELETE FROM c WHERE n IN (0, 3)", "DELETE FROM u WHERE t LIKE '%zebra%'"));

}  // namespace
}  // namespace varnoke
