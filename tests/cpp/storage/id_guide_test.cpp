// The guided search of hash-keyed tables against a plain scan, one key at a time and side by side:
// spread keys, keys packed at one end (nearly all in one run), tables too small for more than one
// run, and unsorted keys (damage), where a search may miss but stays within the table.
#include "storage/id_guide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "id_table_keys.h"

namespace varnoke {
namespace {

using id_table_keys::image_of;
using id_table_keys::kMax;
using id_table_keys::packed_keys;
using id_table_keys::scan;

std::vector<std::uint64_t> sorted_random(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> keys(count);
  for (std::uint64_t& key : keys) key = random();
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST(IdGuide, FindsWhatAScanFindsOneByOneAndSideBySide) {
  const std::vector<std::vector<std::uint64_t>> tables = {
      sorted_random(20000, 3), packed_keys(), {}, {42}, {0, kMax}, sorted_random(9, 4), sorted_random(70, 5)};
  for (const std::vector<std::uint64_t>& keys : tables) {
    const std::string image = image_of(keys);
    const FixedTable table(image, 8, keys.size(), 16);
    const IdGuide guide(table);
    std::vector<std::uint64_t> asked{0, 1, kMax - 2, kMax};
    for (std::uint64_t key : keys) asked.insert(asked.end(), {key, key - 1, key + 1});
    std::vector<std::optional<std::uint64_t>> together(asked.size());
    guide.find_all(table, asked, together);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      ASSERT_EQ(guide.find(table, asked[i]), scan(keys, asked[i])) << asked[i] << " among " << keys.size();
      ASSERT_EQ(together[i], scan(keys, asked[i])) << asked[i];
    }
  }
}

// Over unsorted keys the guide's runs may miss keys, but every search ends and reads only records
// of the table; an empty guide searches the whole table.
TEST(IdGuide, SearchesEndWithinTheTableWhenTheKeysAreNotSorted) {
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> keys(4000);
  for (std::uint64_t& key : keys) key = random();
  const std::string image = image_of(keys);
  const FixedTable table(image, 8, keys.size(), 16);
  for (const IdGuide& guide : {IdGuide(table), IdGuide()}) {
    std::vector<std::optional<std::uint64_t>> together(keys.size());
    guide.find_all(table, keys, together);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::optional<std::uint64_t> found = guide.find(table, keys[i]);
      if (found) EXPECT_EQ(table.u64_at(*found), keys[i]);
      if (together[i]) EXPECT_EQ(table.u64_at(*together[i]), keys[i]);
    }
  }
}

}  // namespace
}  // namespace varnoke
