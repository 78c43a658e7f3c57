#include "common/slot_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace varnoke {
namespace {

using Table = absl::flat_hash_map<std::uint64_t, int>;

// The order is a stable sort by the run of slots each key lands in: every item made once, in the
// given order, keys repeated keep their order, and filling the table in that order leaves what
// filling it as the items came leaves. Table sizes from below one run's width to many runs.
TEST(SlotOrderTest, ItemsComeInRunOrderEachOnceKeysRepeatedInTheirOrder) {
  std::mt19937_64 rng(11);
  for (const std::size_t count : {0, 1, 7, 1000, 5000, 70000}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::uint64_t, int>> items;
    for (std::size_t i = 0; i < count; ++i) {
      // About one key in eight repeats an earlier one.
      const std::uint64_t key = i > 0 && rng() % 8 == 0 ? items[rng() % i].first : rng();
      items.emplace_back(key, static_cast<int>(i));
    }
    Table table;
    table.reserve(count);
    const SlotRuns<Table> runs(table);
    std::vector<int> made;
    const std::vector<std::pair<std::uint64_t, int>> ordered = in_slot_order(
        table, std::span<const std::pair<std::uint64_t, int>>(items), [](const auto& item) { return item.first; },
        [&](const auto& item) {
          made.push_back(item.second);
          return item;
        });
    ASSERT_EQ(ordered.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(made[i], static_cast<int>(i));
    std::vector<int> seen(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      ++seen[static_cast<std::size_t>(ordered[i].second)];
      if (i == 0) continue;
      const std::size_t before = runs.of(ordered[i - 1].first);
      const std::size_t run = runs.of(ordered[i].first);
      ASSERT_LE(before, run) << i;
      ASSERT_LT(run, runs.count());
      if (before == run) ASSERT_LT(ordered[i - 1].second, ordered[i].second) << i;  // stable
    }
    for (const int times : seen) ASSERT_EQ(times, 1);
    // Later items of a key overwrite earlier ones either way.
    Table as_given;
    for (const auto& [key, value] : items) as_given[key] = value;
    for (const auto& [key, value] : ordered) table[key] = value;
    EXPECT_EQ(table, as_given);
  }
}

}  // namespace
}  // namespace varnoke
