// The search of hash-keyed tables against a plain scan: spread keys, keys packed at one end (the
// guesses land far off), unsorted keys (damage) and adversarial reads, where every probe must stay
// within the range still open and the search must end.
#include "storage/fixed_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/spread_search.h"
#include "id_table_keys.h"

namespace varnoke {
namespace {

using id_table_keys::image_of;
using id_table_keys::kMax;
using id_table_keys::packed_keys;
using id_table_keys::scan;

std::vector<std::uint64_t> spread_keys() {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 1; i <= 5000; ++i) keys.push_back(i * 0x9E3779B97F4A7C15ull);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(FixedTable, FindSpreadFindsWhatAScanFinds) {
  for (const std::vector<std::uint64_t>& keys :
       {spread_keys(), packed_keys(), std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{42}}) {
    const std::string image = image_of(keys);
    const FixedTable table(image, 8, keys.size(), 16);
    std::vector<std::uint64_t> asked{0, 1, kMax - 2, kMax};
    for (std::uint64_t key : keys) asked.insert(asked.end(), {key, key - 1, key + 1});
    for (std::uint64_t key : asked) {
      ASSERT_EQ(table.find_spread(key), scan(keys, key)) << key << " among " << keys.size();
      ASSERT_EQ(table.find_spread(key), table.find(key)) << key;
    }
  }
}

// Over unsorted keys the search may miss, but it ends and reads only records of the table.
TEST(FixedTable, FindSpreadEndsWithinTheTableWhenTheKeysAreNotSorted) {
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> keys(4000);
  for (std::uint64_t& key : keys) key = random();
  const std::string image = image_of(keys);
  const FixedTable table(image, 8, keys.size(), 16);
  for (std::uint64_t key : keys) {
    const std::optional<std::uint64_t> found = table.find_spread(key);
    if (found) EXPECT_EQ(table.u64_at(*found), key);
  }
}

TEST(SpreadSearch, EveryProbeLiesInTheOpenRangeWhateverTheKeysRead) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 2000; ++round) {
    const std::uint64_t count = 1 + random() % 100000;
    const std::uint64_t key = round % 3 == 0 ? kMax - random() % 4 : round % 3 == 1 ? random() % 4 : random();
    SpreadSearch search(key, count);
    std::uint64_t probes = 0;
    while (!search.over()) {
      const std::uint64_t index = search.next();
      ASSERT_GE(index, search.lo);
      ASSERT_LT(index, search.hi);
      ASSERT_LE(++probes, count);
      // Any key at all, as a damaged table may hold: often right next to the one sought.
      const std::uint64_t at = random() % 2 == 0 ? key + (random() % 5) - 2 : random();
      search.narrow(index, at);
    }
  }
}

}  // namespace
}  // namespace varnoke
