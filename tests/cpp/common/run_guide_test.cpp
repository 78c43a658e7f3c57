#include "common/run_guide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace varnoke {
namespace {

// Each key lies within its run's records, however many records a run is sized for, and every run
// ends where the next starts.
TEST(RunGuide, EveryKeyLiesWithinItsRun) {
  std::mt19937_64 rng(7);
  for (const int per_run_bits : {1, 3}) {
    for (const std::uint64_t count : {0u, 1u, 2u, 7u, 8u, 9u, 1000u}) {
      std::vector<std::uint64_t> keys(count);
      for (std::uint64_t& key : keys) key = rng();
      keys.push_back(0);  // the ends of the key range
      keys.push_back(~std::uint64_t{0});
      std::sort(keys.begin(), keys.end());
      const RunGuide guide(keys.size(), per_run_bits, [&](std::uint64_t i) { return keys[i]; });
      const int expected_bits = std::max(0, static_cast<int>(std::bit_width(keys.size())) - per_run_bits);
      ASSERT_EQ(guide.bits(), expected_bits) << count;
      for (std::uint64_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t run = guide.run_of(keys[i]);
        EXPECT_LE(guide.first(run), i);
        EXPECT_LT(i, guide.end(run));
      }
      EXPECT_EQ(guide.first(0), 0u);
      EXPECT_EQ(guide.end(guide.run_of(~std::uint64_t{0})), keys.size());
    }
  }
}

}  // namespace
}  // namespace varnoke
