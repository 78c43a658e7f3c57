// Growing an Abseil table through a fresh one: a failure at any allocation leaves the table whole,
// every key with its value.
#include "common/safe_hash.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "failing_allocations.h"

namespace varnoke {
namespace {

// Keys too long for the short-string buffer, so that copying one allocates.
std::string key(int i) { return "a key long enough to be allocated " + std::to_string(i); }

TEST(RegrowTable, FailureAtAnyAllocationLeavesTheTableWhole) {
  for (long point = 0;; ++point) {
    SCOPED_TRACE("failure point " + std::to_string(point));
    absl::flat_hash_map<std::string, std::unique_ptr<int>> map;
    absl::flat_hash_set<std::string> set;
    for (int i = 0; i < 40; ++i) {
      map.emplace(key(i), std::make_unique<int>(i));
      set.insert(key(i));
    }
    bool threw = false;
    fail_allocations_from(point);
    try {
      regrow_table(map, 200);
      regrow_table(set, 200);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = allocation_failed();
    fail_allocations_from(-1);
    ASSERT_EQ(map.size(), 40u);
    ASSERT_EQ(set.size(), 40u);
    for (int i = 0; i < 40; ++i) {
      const auto found = map.find(key(i));
      ASSERT_TRUE(found != map.end() && found->second != nullptr && *found->second == i);
      ASSERT_TRUE(set.contains(key(i)));
    }
    if (!threw) {
      EXPECT_GE(map.capacity(), 200u);
      break;
    }
    ASSERT_TRUE(failed);
  }
}

}  // namespace
}  // namespace varnoke
