// The flat tables against the standard ones on the same inserts (zero keys, clustered and random
// keys, many growths), and their state after a growth whose allocation fails.
#include "common/flat_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "failing_allocations.h"

namespace varnoke {
namespace {

// The fixed seed gives the same keys on each run. For n = 300 there are 3 fixed keys, then 1 to
// 150, then 147 drawn ones, of which about a third repeat an earlier key.
std::vector<std::uint64_t> mixed_keys(std::size_t n) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> keys{0, 0, ~std::uint64_t{0}};
  for (std::uint64_t i = 1; i <= n / 2; ++i) keys.push_back(i);  // clustered small ids
  while (keys.size() < n) keys.push_back(random() % 3 == 0 ? keys[random() % keys.size()] : random());
  return keys;
}

template <class Map>
std::map<std::uint64_t, std::uint64_t> entries_of(const Map& map) {
  std::map<std::uint64_t, std::uint64_t> out;
  // The check on emplace matters: a std::map would silently swallow an entry that the iteration
  // yields twice.
  for (const auto& [key, value] : map) EXPECT_TRUE(out.emplace(key, value).second) << "key seen twice: " << key;
  return out;
}

TEST(FlatMap, AgreesWithAnOrderedMapThroughGrowths) {
  FlatMap<std::uint64_t, std::uint64_t> flat;
  std::map<std::uint64_t, std::uint64_t> expected;
  for (std::uint64_t key : mixed_keys(20000)) {
    // Relies on a new entry starting at zero. Repeated keys add up, so an entry lost or doubled in
    // a growth shows as a wrong sum: key 7 adds 3 each time and must hold 6 after two rounds.
    flat[key] += key % 5 + 1;
    expected[key] += key % 5 + 1;
    // The key is present by now, so 99 must not be stored and the iterator must lead to the
    // existing value.
    const auto [it, fresh] = flat.try_emplace(key, 99);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(it->second, expected[key]);
  }
  EXPECT_EQ(flat.size(), expected.size());
  EXPECT_EQ(entries_of(flat), expected);
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(flat.contains(key));
    EXPECT_EQ(flat.find(key)->second, value);
  }
  for (std::uint64_t absent : {std::uint64_t{20001} * 3, std::uint64_t{1} << 40}) {
    EXPECT_EQ(flat.find(absent), flat.end());
  }
  const FlatMap<std::uint64_t, std::uint64_t> copy = flat;
  // Written after the copy was taken, so a copy sharing storage would show it. The key is new,
  // hence the one extra entry in `moved`.
  flat[12345678] = 1;
  EXPECT_EQ(entries_of(copy), expected);
  FlatMap<std::uint64_t, std::uint64_t> moved = std::move(flat);
  EXPECT_EQ(moved.size(), expected.size() + 1);
}

TEST(FlatMap, EmptyAndZeroKeyOnly) {
  FlatMap<std::uint64_t, std::uint32_t> map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_FALSE(map.contains(0));
  EXPECT_EQ(map.find(5), map.end());
  map.emplace(0, 7);
  EXPECT_FALSE(map.emplace(0, 8).second);
  EXPECT_EQ(entries_of(map), (std::map<std::uint64_t, std::uint64_t>{{0, 7}}));
  // For a key listed twice the first value stays: 9 keeps 2.
  const FlatMap<std::uint64_t, std::uint32_t> listed{{0, 1}, {9, 2}, {9, 3}};
  EXPECT_EQ(entries_of(listed), (std::map<std::uint64_t, std::uint64_t>{{0, 1}, {9, 2}}));
}

TEST(FlatSet, PairsOfIdsIncludingZeroHalves) {
  FlatSet<IdPair> flat;
  std::set<std::pair<std::uint64_t, std::uint64_t>> expected;
  std::mt19937_64 random(11);
  for (int i = 0; i < 5000; ++i) {
    // At most 64 * 64 = 4096 pairs exist, so 5000 draws are bound to repeat some.
    const IdPair key{random() % 64, i % 3 == 0 ? 0 : random() % 64};
    EXPECT_EQ(flat.insert(key).second, expected.emplace(key.first, key.second).second);
  }
  EXPECT_TRUE(flat.contains(IdPair{}) == expected.contains({0, 0}));
  std::set<std::pair<std::uint64_t, std::uint64_t>> listed;
  for (const IdPair& key : flat) listed.emplace(key.first, key.second);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(flat.size(), expected.size());
  const std::vector<std::uint64_t> ids{3, 0, 3, 8};
  const FlatSet<std::uint64_t> from_range(ids.begin(), ids.end());
  EXPECT_EQ(from_range.size(), 3u);
}

// Every allocation of a run of inserts fails in turn: the failing insert throws and the table keeps
// exactly the entries it had, usable afterwards.
TEST(FlatMap, FailedGrowthLeavesTheTableWhole) {
  const std::vector<std::uint64_t> keys = mixed_keys(300);
  for (long point = 0;; ++point) {
    FlatMap<std::uint64_t, std::uint64_t> map;
    // Lives outside the try so that it survives the throw. It then counts the finished inserts and
    // is the index of the key that failed.
    std::size_t done = 0;
    bool threw = false;
    fail_allocations_from(point);
    try {
      for (; done < keys.size(); ++done) map[keys[done]] = keys[done] + 1;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Read before the next call, which clears the flag. Injection must be off before the expected
    // map is built, since that allocates too.
    const bool failed = allocation_failed();
    fail_allocations_from(-1);
    EXPECT_EQ(threw, failed);
    std::map<std::uint64_t, std::uint64_t> expected;
    for (std::size_t i = 0; i < done; ++i) expected[keys[i]] = keys[i] + 1;
    EXPECT_EQ(entries_of(map), expected);
    // The key is not among the inserted ones, so the size must grow by one: if the very first
    // insert failed, from 0 to 1.
    map[~std::uint64_t{0} - 1] = 1;
    EXPECT_EQ(map.size(), expected.size() + 1);
    if (!failed) break;
  }
}

}  // namespace
}  // namespace varnoke
