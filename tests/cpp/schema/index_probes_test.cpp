/*
 * Checks reads through OrderedIndexRef, first on the indexes of a live database and then on refs
 * built by hand that join a field index file with an in-memory B-tree. The joined walks are
 * compared with a single B-tree built from the entries of both sides, so the expected order comes
 * from an index that has nothing to merge. Entries reach a visitor one key at a time, and its
 * return value decides whether the walk goes on, which the tests use both to collect everything
 * and to stop early.
 */
#include "core/index_probes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/index_build.h"
#include "indexed_items.h"
#include "storage/field_index_file.h"

namespace varnoke {
namespace {

// Probes name a collection by the hash of its name, while the field is passed as text.
const std::uint64_t kItems = seahash("items");

// The fixture gives item i the price i and the quantity 9 - i, so ids[i] is the one id under price
// i.
class IndexProbeTest : public IndexedItemsTest {};

// The ids of a number range, keys ascending.
std::vector<NodeId> number_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper) {
  std::vector<NodeId> out;
  ordered_index_visit_number_range(index, lower, upper, false, [&](const ScalarKey&, IdRange ids) {
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
  });
  return out;
}

// A number range never picks up strings, booleans or nulls, an open side included.
TEST_F(IndexProbeTest, NumberRangesStayWithinNumbers) {
  // These nodes arrive after the fixture built its indexes, so they also show that a later write
  // keeps number ranges correct. Their prices are a string, a boolean and missing.
  db.put_node("items/t", R"({"_collection":"items","price":"40"})");
  db.put_node("items/f", R"({"_collection":"items","price":true})");
  db.put_node("items/x", R"({"_collection":"items"})");
  const auto index = ordered_index(db, kItems, "price");
  ASSERT_TRUE(index);
  // Default-made bounds leave both sides open, yet only the ten numeric prices may come back.
  EXPECT_EQ(number_range(*index, {}, {}), std::vector<NodeId>(ids.begin(), ids.end()));  // key order
  EXPECT_EQ(number_range(*index, KeyBound::excluded(ScalarKey::number(7)), {}), (std::vector<NodeId>{ids[8], ids[9]}));
  EXPECT_EQ(number_range(*index, {}, KeyBound::included(ScalarKey::number(1))), (std::vector<NodeId>{ids[0], ids[1]}));
  // A field without an index gives an empty result, which callers must test before use.
  EXPECT_FALSE(ordered_index(db, kItems, "unindexed"));
}

TEST_F(IndexProbeTest, MembersWithoutOneKey) {
  // Without a price this item cannot hold the key 4, so it belongs in the answer next to the nine
  // items with other prices.
  const NodeId none = db.put_node("items/x", R"({"_collection":"items","qty":1})");
  const auto index = ordered_index(db, kItems, "price");
  ASSERT_TRUE(index);
  auto want = items_where([](int i) { return i != 4; });
  want.push_back(none);
  // Both sides are sorted because the test makes no demand on the order of the ids.
  EXPECT_EQ(sorted(ordered_index_members_without(db, kItems, *index, ScalarKeyView::number(4))), sorted(want));
}

TEST_F(IndexProbeTest, LookupAndScanAll) {
  const auto index = ordered_index(db, kItems, "price");
  ASSERT_TRUE(index);
  EXPECT_TRUE(has_ordered_index(db, kItems, "qty"));
  EXPECT_FALSE(has_ordered_index(db, seahash("other"), "qty"));

  const IdListView hit = ordered_index_lookup(*index, ScalarKeyView::number(3));
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::vector<NodeId>(hit.ids().begin(), hit.ids().end()), (std::vector<NodeId>{ids[3]}));
  // No item costs 3.5, and an absent key gives a view that tests false.
  EXPECT_FALSE(ordered_index_lookup(*index, ScalarKeyView::number(3.5)));

  std::vector<double> keys;
  ordered_index_scan_all(*index, true, [&](const ScalarKey& key, IdRange) {
    keys.push_back(key.as_number());
    // The key is stored before the test, so the third visit returns false and the walk ends with
    // 9, 8 and 7.
    return keys.size() < 3;
  });
  EXPECT_EQ(keys, (std::vector<double>{9, 8, 7}));
}

// A field index file merged with in-memory entries, walked both ways with either side empty: each
// key once, its file ids before its memory ids, and a visitor that stops ends the walk.
TEST(MergedIndexScanTest, WalksFileAndMemoryBothWaysWithEitherSideEmpty) {
  using Entries = std::vector<std::pair<ScalarKey, std::vector<NodeId>>>;
  const Entries file_sides[] = {
      {},
      {{ScalarKey::number(1), {1}}, {ScalarKey::number(3), {3, 4}}, {ScalarKey::str("a"), {5}}},
  };
  // Key 3 is on both sides and must come out once, with ids 3, 4 and 6. Memory also holds the
  // first key, null, and the last, "b", so with both sides filled the walk starts and ends in
  // memory and passes through the file between: null, 1, 3, "a", "b".
  const Entries memory_sides[] = {
      {},
      {{ScalarKey::null(), {9}}, {ScalarKey::number(3), {6}}, {ScalarKey::str("b"), {7}}},
  };
  // Puts a key and its ids into one string, so a single comparison covers the key, the ids and
  // their order, and a mismatch prints readably.
  const auto line_of = [](const ScalarKey& key, IdRange ids) {
    std::string line = json::to_string(scalar_key_to_json(key));
    for (NodeId id : ids) line += " " + std::to_string(id);
    return line;
  };
  const auto listing = [&](const BtreeIndex::Entries& entries, bool descending) {
    std::vector<std::string> out;
    for (const auto& [key, ids] : entries) out.push_back(line_of(key, ids));
    // Only the order of keys is reversed. The ids within a key keep their order, so a descending
    // walk must still give file ids before memory ids.
    if (descending) std::reverse(out.begin(), out.end());
    return out;
  };
  const Database db;
  for (const Entries& on_file : file_sides) {
    for (const Entries& in_memory : memory_sides) {
      // The file is encoded and read back from bytes held in memory, so the real format is
      // exercised without touching the disk.
      const auto file =
          FieldIndexFile::from_bytes(MappedBytes::owned(encode_field_index_file(btree_index_from_entries(on_file))));
      ASSERT_TRUE(file);
      const BtreeIndex memory = btree_index_from_entries(in_memory);
      // File entries go in first because equal keys join their lists in input order, which puts
      // file ids ahead of memory ids in the expected result.
      Entries both = on_file;
      both.insert(both.end(), in_memory.begin(), in_memory.end());
      const BtreeIndex merged = btree_index_from_entries(both);
      // The ref holds plain pointers, so the memory index, the file and the database must outlive
      // it.
      const OrderedIndexRef index{&memory, &*file, &db};
      for (bool descending : {false, true}) {
        SCOPED_TRACE(std::to_string(on_file.size()) + " file keys, " + std::to_string(in_memory.size()) +
                     " memory keys, " + (descending ? "descending" : "ascending"));
        std::vector<std::string> walked;
        ordered_index_scan_all(index, descending, [&](const ScalarKey& key, IdRange ids) {
          walked.push_back(line_of(key, ids));
          return true;
        });
        const std::vector<std::string> want = listing(merged.entries(), descending);
        EXPECT_EQ(walked, want);
        // A visitor that refuses at once is called exactly once, or not at all when both sides are
        // empty.
        std::size_t visits = 0;
        ordered_index_scan_all(index, descending, [&](const ScalarKey&, IdRange) {
          ++visits;
          return false;
        });
        EXPECT_EQ(visits, want.empty() ? 0u : 1u);
      }
    }
  }
}

// A bounded walk of a field index file merged with in-memory entries gives, in either direction,
// the entries of the merged index within the bounds, and ascending the ids the range lists.
TEST(MergedIndexScanTest, WalksWithinBoundsBothWays) {
  using Entries = std::vector<std::pair<ScalarKey, std::vector<NodeId>>>;
  const Entries on_file = {{ScalarKey::null(), {1}},       {ScalarKey::boolean(true), {2}}, {ScalarKey::number(1), {3}},
                           {ScalarKey::number(3), {4, 5}}, {ScalarKey::number(5), {6}},     {ScalarKey::str("a"), {8}}};
  // Key 3 is shared with the file and lists 4, 5 and 11. The others fall between file keys: 0.5
  // before 1, 4 between 3 and 5, and 9 between 5 and "a".
  const Entries in_memory = {{ScalarKey::number(0.5), {10}},
                             {ScalarKey::number(3), {11}},
                             {ScalarKey::number(4), {12}},
                             {ScalarKey::number(9), {13}}};
  const auto file =
      FieldIndexFile::from_bytes(MappedBytes::owned(encode_field_index_file(btree_index_from_entries(on_file))));
  ASSERT_TRUE(file);
  const BtreeIndex memory = btree_index_from_entries(in_memory);
  Entries both = on_file;
  both.insert(both.end(), in_memory.begin(), in_memory.end());
  const BtreeIndex merged = btree_index_from_entries(both);
  const Database db;
  const auto n = [](double x) { return ScalarKey::number(x); };
  // Besides plain ranges, these include a single key, the empty range around an excluded 3 and the
  // inverted pair 6 to 2. The open range from 100 is past every number but still reaches the
  // string "a", since bounds here span all kinds.
  const std::pair<KeyBound, KeyBound> bounds[] = {
      {KeyBound::unbounded(), KeyBound::unbounded()},       {KeyBound::excluded(n(1)), KeyBound::unbounded()},
      {KeyBound::included(n(1)), KeyBound::excluded(n(5))}, {KeyBound::excluded(n(3)), KeyBound::included(n(9))},
      {KeyBound::included(n(3)), KeyBound::included(n(3))}, {KeyBound::excluded(n(3)), KeyBound::excluded(n(3))},
      {KeyBound::included(n(6)), KeyBound::included(n(2))}, {KeyBound::unbounded(), KeyBound::included(n(2))},
      {KeyBound::included(n(100)), KeyBound::unbounded()},
  };
  const auto line_of = [](const ScalarKey& key, IdRange ids) {
    std::string line = json::to_string(scalar_key_to_json(key));
    for (NodeId id : ids) line += " " + std::to_string(id);
    return line;
  };
  for (const bool with_file : {false, true}) {
    // The second form has only an in-memory index, already holding the entries of both sides, so
    // the same expectations apply to both refs.
    const OrderedIndexRef index = with_file ? OrderedIndexRef{&memory, &*file, &db} : OrderedIndexRef{&merged};
    for (std::size_t b = 0; b < std::size(bounds); ++b) {
      const auto& [lower, upper] = bounds[b];
      std::vector<std::string> want;
      // The B-tree's own range visitor supplies the expected entries, ascending; they are computed
      // once per pair of bounds and used for both directions.
      btree_index_visit_range(merged, lower, upper, [&](const ScalarKey& key, IdRange ids) {
        want.push_back(line_of(key, ids));
        return true;
      });
      for (const bool descending : {false, true}) {
        SCOPED_TRACE(std::string(with_file ? "file and memory" : "memory") + ", bounds " + std::to_string(b) +
                     (descending ? ", descending" : ", ascending"));
        std::vector<std::string> walked;
        std::vector<NodeId> ids;
        ordered_index_visit_range(index, lower, upper, descending, [&](const ScalarKey& key, IdRange listed) {
          walked.push_back(line_of(key, listed));
          ids.insert(ids.end(), listed.begin(), listed.end());
          return true;
        });
        // Reversed on a copy, because want is needed unchanged by the other direction.
        std::vector<std::string> expected = want;
        if (descending) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(walked, expected);
        // ordered_index_range lists ids with keys ascending, so it can be compared with that walk
        // only.
        if (!descending) EXPECT_EQ(ids, ordered_index_range(index, lower, upper));
        std::size_t visits = 0;
        ordered_index_visit_range(index, lower, upper, descending, [&](const ScalarKey&, IdRange) {
          ++visits;
          return false;
        });
        EXPECT_EQ(visits, expected.empty() ? 0u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace varnoke
