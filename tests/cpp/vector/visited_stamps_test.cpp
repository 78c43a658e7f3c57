#include "vector/visited_stamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnoke {
namespace {

using Slots = std::vector<std::uint32_t>;

// insert_new() over one list: the new entries in list order, each once, all of them in the set after.
Slots insert_new(VisitedStamps& visited, const Slots& list) {
  Slots out(list.size());
  out.resize(visited.insert_new(std::span<const std::uint32_t>(list), out.data()));
  return out;
}

TEST(VisitedStamps, InsertNewKeepsListOrderAndSkipsSeenAndRepeatedEntries) {
  struct Case {
    const char* name;
    Slots seen_before, list, expected;
  };
  const Case cases[] = {
      {"all new", {}, {5, 1, 9}, {5, 1, 9}},
      {"seen ones left out", {1, 9}, {5, 1, 9, 2}, {5, 2}},
      {"a repeat counts once", {}, {3, 3, 7, 3}, {3, 7}},
      {"nothing new", {0, 4}, {4, 0, 4}, {}},
      {"empty list", {2}, {}, {}},
  };
  VisitedStamps visited;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    visited.reset(16);
    for (std::uint32_t slot : c.seen_before) visited.insert(slot);
    EXPECT_EQ(insert_new(visited, c.list), c.expected);
    for (std::uint32_t slot : c.list) EXPECT_FALSE(visited.insert(slot)) << slot;
  }
}

// A new search forgets the last one's entries, also when the stamp wraps around.
TEST(VisitedStamps, EveryResetStartsEmpty) {
  VisitedStamps visited;
  const Slots list = {0, 3, 7};
  for (int search = 0; search < 70000; ++search) {
    visited.reset(8);
    ASSERT_EQ(insert_new(visited, list), list) << "search " << search;
  }
}

}  // namespace
}  // namespace varnoke
