// Allocation failures injected into MATCH, UNION and FROM-list queries at every allocation in
// turn: from the chosen allocation on, every allocation fails until the query has unwound. Each
// run either answers exactly as an undisturbed run does or throws std::bad_alloc, and the database
// answers the same afterwards. A container left half-built by a failed growth shows as a crash or,
// under the sanitizer build, as a bad free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/database.h"
#include "exec/rows.h"
#include "stmt/routing.h"

namespace {

// Allocations left before they start failing; negative: none fails.
thread_local long allocations_left = -1;
thread_local bool failed = false;

bool injected_failure() {
  if (allocations_left < 0) return false;
  if (allocations_left > 0) {
    --allocations_left;
    return false;
  }
  failed = true;
  return true;
}

void* allocate(std::size_t n, std::size_t alignment) {
  if (injected_failure()) throw std::bad_alloc();
  n = n == 0 ? 1 : n;
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(n)
                                                     : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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
  std::size_t failures = 0;
  for (long point = 0;; ++point) {
    failed = false;
    allocations_left = point;
    try {
      const std::string got = answer(db, text);
      allocations_left = -1;
      EXPECT_EQ(got, expected) << "failure point " << point;
      if (!failed) break;
    } catch (const std::bad_alloc&) {
      allocations_left = -1;
      ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(answer(db, text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, AllocationFailure,
    ::testing::Values("SELECT a, b FROM MATCH (a:p)-[:e]->(b)",
                      "SELECT a._key AS k, nodes(r) AS n FROM MATCH r = (a:p)-[:e*1..2]->(b) ORDER BY b.v DESC",
                      "SELECT a FROM MATCH (a:p)-[:e]->(b) UNION SELECT b FROM MATCH (a:p)-[:e]->(b)",
                      "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:e]->(b)-[:e]->(c) WHERE c.v > 0",
                      "SELECT graph FROM MATCH (a:p)-[:e*1..2]->(b)",
                      "SELECT x, y._key AS k FROM MATCH (a:p)-[:e]->(y), p AS x WHERE x.v = 1 ORDER BY y.v",
                      "SELECT SUM(x.v) AS s FROM p AS x, p AS y"));

}  // namespace
}  // namespace varnoke
