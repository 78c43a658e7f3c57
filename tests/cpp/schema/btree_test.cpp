/*
 * Pins the order, JSON conversion and persisted text of scalar keys, then the B-tree index that
 * sorts by that order. The index tests lean on the key tests: ranges and merges come out right
 * only if compare_scalar_keys ranks nulls, booleans, numbers and strings in one sequence and
 * treats -0.0 as 0. Fixture tests start from an empty index, fill it through small helpers and
 * compare id lists as exact vectors, so insertion order within a key is part of what is checked.
 */
#include "schema/btree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_cursor.h"
#include "common/json_value.h"
#include "schema/scalar_key.h"

namespace varnoke {
namespace {

// Infinite keys sit at the two ends of the numbers but have no JSON spelling, so they serve both
// the ordering test and the tests of the written form.
constexpr double kInf = std::numeric_limits<double>::infinity();

ScalarKey num(double d) { return ScalarKey::number(d); }
ScalarKey str(std::string s) { return ScalarKey::str(std::move(s)); }

std::string persisted(const ScalarKey& key) {
  std::string out;
  write_scalar_key(key, out);
  return out;
}

ScalarKey read_key(std::string_view text) {
  JsonCursor c(text);
  ScalarKey key = deserialize_scalar_key(c);
  c.finish();
  return key;
}

// Compares every pair in both directions, and each key with itself, so the result must be exactly
// -1, 0 or 1 and must flip when the operands swap.
TEST(ScalarKeyTest, TotalOrderAcrossKinds) {
  // Kind outranks value: -kInf still follows true, and kInf still precedes the empty string.
  // Strings go by bytes, so "B" (0x42) comes before "a" (0x61), a prefix comes before its
  // extension, and a text starting with byte 0xc3 follows the ASCII ones.
  const std::vector<ScalarKey> ascending = {ScalarKey::null(),
                                            ScalarKey::boolean(false),
                                            ScalarKey::boolean(true),
                                            num(-kInf),
                                            num(-1),
                                            num(0),
                                            num(0.5),
                                            num(2),
                                            num(kInf),
                                            str(""),
                                            str("B"),
                                            str("a"),
                                            str("ab"),
                                            str("abc"),
                                            str("b"),
                                            str("\xc3\xa9")};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int c = compare_scalar_keys(ascending[i].view(), ascending[j].view());
      EXPECT_EQ(c, i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
    }
  }
}

// Every other comparison treats -0.0 and 0.0 as equal, so they are one key.
TEST(ScalarKeyTest, NegativeZeroIsZero) {
  EXPECT_EQ(num(-0.0), num(0.0));
  // Plain doubles already compare -0.0 equal to 0.0, so only the sign bit shows that the stored
  // key was normalised.
  EXPECT_FALSE(std::signbit(num(-0.0).as_number()));
  EXPECT_EQ(compare_scalar_keys(ScalarKeyView::number(-0.0), num(0).view()), 0);
  EXPECT_EQ(*scalar_key_from_json(json::parse("-0.0")), num(0));
}

TEST(ScalarKeyTest, FromJsonValues) {
  EXPECT_EQ(*scalar_key_from_json(json::parse("1")), *scalar_key_from_json(json::parse("1.0")));
  // 9007199254740992 is 2^53. The next integer has no exact double and rounds back to 2^53, so
  // both texts give the same key.
  EXPECT_EQ(*scalar_key_from_json(json::parse("9007199254740992")),
            *scalar_key_from_json(json::parse("9007199254740993")));
  EXPECT_EQ(*scalar_key_from_json(json::parse("-3")), num(-3));
  EXPECT_EQ(*scalar_key_from_json(json::parse("null")), ScalarKey::null());
  EXPECT_EQ(*scalar_key_from_json(json::parse("\"x\"")), str("x"));
  // Arrays and objects give no key at all, which is different from the null key that a JSON null
  // gives.
  EXPECT_FALSE(scalar_key_from_json(json::parse("[1,2]")));
  EXPECT_FALSE(scalar_key_from_json(json::parse("{\"a\":1}")));

  // The field name is matched whole, so "a.b" finds the member with a dot in its name. A missing
  // member, or a payload that is not an object, gives the null key; an array member gives none.
  const json::Value payload = json::parse(R"({"a.b":true,"arr":[1],"n":null})");
  EXPECT_EQ(node_scalar_key(payload, "a.b")->kind, ScalarKind::Bool);
  EXPECT_EQ(node_scalar_key(payload, "missing")->kind, ScalarKind::Null);
  EXPECT_EQ(node_scalar_key(payload, "n")->kind, ScalarKind::Null);
  EXPECT_FALSE(node_scalar_key(payload, "arr"));
  EXPECT_EQ(node_scalar_key(json::parse("[1]"), "a")->kind, ScalarKind::Null);
}

TEST(ScalarKeyTest, JsonAndPersistedForms) {
  EXPECT_TRUE(scalar_key_to_json(num(kInf)).is_null());
  EXPECT_EQ(scalar_key_to_json(num(2.5)), json::Value(2.5));
  EXPECT_EQ(scalar_key_to_json(str("s")), json::Value("s"));

  EXPECT_EQ(persisted(ScalarKey::boolean(true)), R"({"Bool":true})");
  EXPECT_EQ(persisted(ScalarKey::null()), R"("Null")");
  EXPECT_EQ(persisted(num(kInf)), R"({"Number":null})");
  EXPECT_EQ(persisted(num(3)), R"({"Number":3.0})");
  EXPECT_EQ(persisted(str("a\"b")), R"({"Str":"a\"b"})");
  // Infinity is not in this list because its persisted text holds null in place of the number and
  // so cannot restore it.
  for (const ScalarKey& key : {ScalarKey::null(), ScalarKey::boolean(false), num(-1.5), str("é")}) {
    EXPECT_EQ(read_key(persisted(key)), key);
  }
  // A variant without a payload also reads in its object form, with null as the payload.
  EXPECT_EQ(read_key(R"({"Null":null})"), ScalarKey::null());
  try {
    read_key(R"({"Text":"x"})");
    // Reached only if the read returns normally, so an accepted unknown variant fails the test
    // too.
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "unknown variant `Text`, expected one of `Null`, `Bool`, `Number`, `Str`");
  }
}

class BtreeIndexTest : public ::testing::Test {
 protected:
  void add(const ScalarKey& key, NodeId id) { btree_index_add_id(index, key.view(), id); }
  std::vector<NodeId> range(const KeyBound& lo, const KeyBound& hi) { return btree_index_range(index, lo, hi); }
  // An absent key and an empty list look the same here, so tests that care about absence call
  // btree_index_lookup and compare with nullptr.
  std::vector<NodeId> ids(const ScalarKey& key) {
    const auto* list = btree_index_lookup(index, key.view());
    return list ? list->to_vector() : std::vector<NodeId>{};
  }

  BtreeIndex index;
};

TEST_F(BtreeIndexTest, ListsKeepOrderAndHoldEachIdOnce) {
  add(num(1), 10);
  add(num(1), 11);
  // The second add of 10 changes nothing: the list stays {10, 11}, and with the 12 under "x" the
  // count is 3.
  add(num(1), 10);
  add(str("x"), 12);
  EXPECT_EQ(ids(num(1)), (std::vector<NodeId>{10, 11}));
  EXPECT_EQ(index.id_count(), 3u);

  // Removing a key's last id must drop the key as well, or lookups and entries() would still show
  // an empty list.
  btree_index_remove_id(index, str("x").view(), 12);
  EXPECT_EQ(btree_index_lookup(index, str("x").view()), nullptr);
  EXPECT_EQ(index.entries().size(), 1u);
  // Removal under an absent key is a no-op. Were it to lower the count, the final check would not
  // come to 0 after the two removals below.
  btree_index_remove_id(index, str("absent").view(), 12);

  btree_index_remove_id(index, num(1).view(), 10);
  btree_index_remove_id(index, num(1).view(), 11);
  EXPECT_EQ(btree_index_lookup(index, num(1).view()), nullptr);
  EXPECT_EQ(index.id_count(), 0u);
}

// The move an UPDATE makes when a node's key stays: as a removal then an add, or nothing at all.
TEST_F(BtreeIndexTest, MoveToEndKeepsTheCountAndRefusesWhatTheKeyDoesNotHold) {
  add(num(1), 10);
  add(num(1), 11);
  // Appending skips the duplicate check that add makes, leaving {10, 11, 10}. The move takes out
  // both copies of 10 and puts one at the end, giving {11, 10}.
  btree_index_append_id(index, num(1).view(), 10);  // a restored list may repeat an id
  add(num(2), 12);
  EXPECT_TRUE(btree_index_move_to_end(index, num(1).view(), 10));
  EXPECT_EQ(ids(num(1)), (std::vector<NodeId>{11, 10}));
  EXPECT_TRUE(btree_index_move_to_end(index, num(2).view(), 12));
  EXPECT_EQ(ids(num(2)), (std::vector<NodeId>{12}));
  EXPECT_EQ(index.id_count(), 3u);
  // Id 11 is in the index, but under key 1, and key 3 does not exist. Both calls return false and
  // leave lists and count as they were.
  EXPECT_FALSE(btree_index_move_to_end(index, num(2).view(), 11));
  EXPECT_FALSE(btree_index_move_to_end(index, num(3).view(), 11));
  EXPECT_EQ(ids(num(1)), (std::vector<NodeId>{11, 10}));
  EXPECT_EQ(index.id_count(), 3u);
}

// Ids are handed out in key order, so correct results ascend. Keys -0.0 and 0 are one key holding
// {4, 5}.
TEST_F(BtreeIndexTest, RangesFollowTheKeyOrder) {
  add(ScalarKey::null(), 1);
  add(ScalarKey::boolean(true), 2);
  add(num(-1), 3);
  add(num(-0.0), 4);
  add(num(0), 5);
  add(num(5), 6);
  add(num(10), 7);
  add(str("a"), 8);
  using B = KeyBound;
  EXPECT_EQ(range(B::included(num(0)), B::included(num(0))), (std::vector<NodeId>{4, 5}));
  EXPECT_EQ(range(B::included(num(-1)), B::included(num(1))), (std::vector<NodeId>{3, 4, 5}));
  // These ranges are not confined to one kind: an open upper side runs on into the strings, and an
  // open lower side starts at null.
  EXPECT_EQ(range(B::excluded(num(5)), B::unbounded()), (std::vector<NodeId>{7, 8}));
  EXPECT_EQ(range(B::unbounded(), B::excluded(num(-1))), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(range(B::unbounded(), B::unbounded()).size(), 8u);
  // Inverted bounds, and equal bounds with either side excluded, give an empty result rather than
  // an error.
  EXPECT_TRUE(range(B::included(num(10)), B::included(num(5))).empty());
  EXPECT_TRUE(range(B::excluded(num(5)), B::excluded(num(5))).empty());
  EXPECT_TRUE(range(B::included(num(5)), B::excluded(num(5))).empty());
  EXPECT_EQ(range(B::included(str("")), B::included(str("b"))), (std::vector<NodeId>{8}));

  // A limit keeps the leading ids, stopping within a key's list.
  const B all = B::unbounded();
  EXPECT_EQ(btree_index_range(index, all, all, 3), (std::vector<NodeId>{1, 2, 3}));
  // Key -1 supplies id 3 and key 0 holds {4, 5}, so a limit of 2 cuts key 0's list after its first
  // id.
  EXPECT_EQ(btree_index_range(index, B::included(num(-1)), B::included(num(1)), 2), (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(btree_index_range(index, B::included(num(0)), all, 100), (std::vector<NodeId>{4, 5, 6, 7, 8}));
  EXPECT_TRUE(btree_index_range(index, all, all, 0).empty());
}

// The input is unsorted and repeats keys. Lists of equal keys join in input order without repeats:
// {2, 3} and {3, 4} become {2, 3, 4}, and {1} and {5} become {1, 5}. The false key has no ids and
// is dropped, leaving two keys and five ids.
TEST(BtreeFromEntriesTest, SortsAndMergesEqualKeys) {
  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries;
  entries.emplace_back(str("s"), std::vector<NodeId>{1});
  entries.emplace_back(num(0), std::vector<NodeId>{2, 3});
  entries.emplace_back(num(-0.0), std::vector<NodeId>{3, 4});
  entries.emplace_back(str("s"), std::vector<NodeId>{5});
  entries.emplace_back(ScalarKey::boolean(false), std::vector<NodeId>{});
  const BtreeIndex index = btree_index_from_entries(std::move(entries));

  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> listed;
  for (const auto& [key, ids] : index.entries()) listed.emplace_back(key, ids.to_vector());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, num(0));
  EXPECT_EQ(listed[0].second, (std::vector<NodeId>{2, 3, 4}));
  EXPECT_EQ(listed[1].second, (std::vector<NodeId>{1, 5}));
  EXPECT_EQ(index.id_count(), 5u);
}

}  // namespace
}  // namespace varnoke
