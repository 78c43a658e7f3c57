#include "core/index_probes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/index_build.h"
#include "plan/step.h"
#include "storage/field_index_file.h"

namespace varnoke {
namespace {

const std::uint64_t kItems = seahash("items");

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Items with a price and a quantity; ordered indexes on both unless a test drops one.
class IndexProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      ids.push_back(db.put_node("items/n" + std::to_string(i),
                                R"({"_collection":"items","price":)" + std::to_string(i) + R"(,"qty":)" +
                                    std::to_string(9 - i) + R"(,"name":"n)" + std::to_string(i) + "\"}"));
    }
    rebuild_btree_index(db, "items", "price");
    rebuild_btree_index(db, "items", "qty");
    rebuild_btree_index(db, "items", "name");
  }

  // The ids of items i for which keep(i) holds, ascending by id.
  template <class F>
  std::vector<NodeId> items_where(F keep) const {
    std::vector<NodeId> out;
    for (int i = 0; i < 10; ++i) {
      if (keep(i)) out.push_back(ids[static_cast<std::size_t>(i)]);
    }
    return sorted(out);
  }

  Database db;
  std::vector<NodeId> ids;
};

TEST_F(IndexProbeTest, OneFieldRangeWithItsPartner) {
  const StepList steps = {Step::WhereGt{"price", 5}, Step::Select{{"name"}}, Step::WhereLt{"price", 9}};
  const auto answer = index_scan_candidates(db, kItems, steps);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ids, (std::vector<NodeId>{ids[6], ids[7], ids[8]}));  // key order
  EXPECT_EQ(answer->first_step, 0u);
  EXPECT_EQ(answer->second_step, 2u);
}

// A numeric condition never picks up strings, booleans or nulls.
TEST_F(IndexProbeTest, RangesStayWithinNumbers) {
  const NodeId text = db.put_node("items/t", R"({"_collection":"items","price":"40"})");
  const NodeId flag = db.put_node("items/f", R"({"_collection":"items","price":true})");
  const NodeId none = db.put_node("items/x", R"({"_collection":"items"})");
  for (const StepList& steps : {StepList{Step::WhereGt{"price", 3}}, StepList{Step::WhereLt{"price", 3}},
                                StepList{Step::WhereGte{"price", -1e300}}}) {
    const auto answer = index_scan_candidates(db, kItems, steps);
    ASSERT_TRUE(answer);
    for (NodeId id : {text, flag, none}) {
      EXPECT_EQ(std::count(answer->ids.begin(), answer->ids.end(), id), 0);
    }
  }
  EXPECT_EQ(index_scan_candidates(db, kItems, StepList{Step::WhereGte{"price", -1e300}})->ids.size(), 10u);

  RangeProbe probe{"price", {}, {}, {}};
  EXPECT_EQ(ordered_index_probe(db, kItems, probe)->size(), 10u);
  probe.field = "unindexed";
  EXPECT_FALSE(ordered_index_probe(db, kItems, probe));
}

TEST_F(IndexProbeTest, NanBoundsMatchNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(index_scan_candidates(db, kItems, StepList{Step::WhereLt{"price", nan}})->ids.empty());
  EXPECT_TRUE(index_scan_candidates(db, kItems, StepList{Step::WhereBetween{"price", 0, nan}})->ids.empty());
  const auto both = indexed_where_candidates(db, kItems, StepList{Step::WhereGt{"price", nan}, Step::WhereLt{"price", 5}, Step::WhereLt{"qty", 9}});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->ids.empty());
}

TEST_F(IndexProbeTest, EqualityAndInequality) {
  const NodeId none = db.put_node("items/x", R"({"_collection":"items","qty":1})");
  auto eq = index_scan_candidates(db, kItems, StepList{Step::WhereEq{"price", json::Value(4)}});
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->ids, (std::vector<NodeId>{ids[4]}));

  eq = index_scan_candidates(db, kItems, StepList{Step::WhereEq{"price", json::Value(4.5)}});
  ASSERT_TRUE(eq);
  EXPECT_TRUE(eq->ids.empty());

  const auto neq = index_scan_candidates(db, kItems, StepList{Step::WhereNeq{"price", json::Value(4)}});
  ASSERT_TRUE(neq);
  EXPECT_EQ(sorted(neq->ids), sorted([&] {
              auto all = items_where([](int i) { return i != 4; });
              all.push_back(none);  // lacks the field: not equal to 4
              return all;
            }()));

  // Arrays and objects have no key; null also holds nodes lacking the field: both left to the per-node test.
  EXPECT_FALSE(index_scan_candidates(db, kItems, StepList{Step::WhereEq{"price", json::parse("[4]")}}));
  EXPECT_FALSE(index_scan_candidates(db, kItems, StepList{Step::WhereEq{"price", json::Value()}}));
  EXPECT_FALSE(index_scan_candidates(db, kItems, StepList{Step::WhereNeq{"price", json::Value()}}));
  EXPECT_FALSE(index_scan_candidates(db, kItems, StepList{Step::WhereEq{"unindexed", json::Value(1)}}));
}

TEST_F(IndexProbeTest, SingleAnswerStopsWhereTheSetStopsBeingMembers) {
  const auto after_search = index_scan_candidates(
      db, kItems, StepList{Step::SearchFilter{"x", std::nullopt}, Step::WhereEq{"price", json::Value(2)}});
  ASSERT_TRUE(after_search);
  EXPECT_EQ(after_search->first_step, 1u);

  for (const Step& stop : {Step(Step::Take{3}), Step(Step::Skip{1}), Step(Step::Forward{1}), Step(Step::Union{{}}),
                           Step(Step::One{1})}) {
    EXPECT_FALSE(index_scan_candidates(db, kItems, StepList{stop, Step::WhereEq{"price", json::Value(2)}}));
  }
  // A partner beyond such a step is not taken.
  const auto alone = index_scan_candidates(db, kItems, StepList{Step::WhereGt{"price", 5}, Step::Take{2}, Step::WhereLt{"price", 8}});
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->second_step);
  EXPECT_EQ(alone->ids.size(), 4u);
}

TEST_F(IndexProbeTest, IntersectsRangesOnTwoFields) {
  const StepList steps = {Step::WhereGte{"price", 5}, Step::Like{"name", "n", false}, Step::WhereLt{"qty", 3}};
  const auto answer = indexed_where_candidates(db, kItems, steps);
  ASSERT_TRUE(answer);
  EXPECT_EQ(sorted(answer->ids), items_where([](int i) { return i >= 5 && 9 - i < 3; }));
  EXPECT_EQ(answer->steps, (std::vector<std::size_t>{0, 2}));

  // Two bounds on one side keep the tighter one, so every reported step holds.
  const StepList tight = {Step::WhereGt{"price", 7}, Step::WhereGt{"price", 2}, Step::WhereLt{"qty", 9}};
  const auto narrowed = indexed_where_candidates(db, kItems, tight);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(sorted(narrowed->ids), items_where([](int i) { return i > 7; }));
  EXPECT_EQ(narrowed->steps, (std::vector<std::size_t>{0, 1, 2}));

  EXPECT_FALSE(indexed_where_candidates(db, kItems, StepList{Step::WhereGte{"price", 5}, Step::WhereLt{"price", 8}}));
  EXPECT_FALSE(indexed_where_candidates(db, kItems, StepList{Step::WhereGte{"price", 5}, Step::WhereLt{"nothing", 3}}));
  EXPECT_FALSE(indexed_where_candidates(db, kItems, StepList{Step::WhereGte{"price", 5}, Step::Sort{{{"x", true}}},
                                                             Step::WhereLt{"qty", 3}}));
}

TEST_F(IndexProbeTest, InOrderListingWhenExact) {
  const StepList desc = {Step::Sort{{{"price", false}}}, Step::Take{3}, Step::Select{{"name"}}};
  const auto answer = ordered_index_in_order_ids(db, kItems, desc);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ids, (std::vector<NodeId>{ids[9], ids[8], ids[7]}));
  EXPECT_EQ(answer->sort_step, 0u);

  // A Skip between Sort and Take: every id, the steps page afterwards.
  EXPECT_EQ(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}}}, Step::Skip{5}, Step::Take{2}})->ids.size(), 10u);
  EXPECT_TRUE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}}}, Step::Take{0}})->ids.empty());

  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::WhereGt{"price", 1}, Step::Sort{{{"price", true}}}}));
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::Take{2}, Step::Sort{{{"price", true}}}}));
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::ArrayContains{"a", {}}, Step::Sort{{{"price", true}}}}));
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}, {"qty", true}}}}));
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"unindexed", true}}}}));
  EXPECT_TRUE(ordered_index_in_order_ids(db, kItems, StepList{Step::Distinct{}, Step::Sort{{{"name", true}}}}));
}

TEST_F(IndexProbeTest, InOrderListingRefusesWhenTheSortWouldDiffer) {
  // A member without the field sorts first under the Sort but sits under Null with explicit nulls.
  db.put_node("items/x", R"({"_collection":"items"})");
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}}}}));
  db.remove_node("items/x");
  ASSERT_TRUE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}}}}));

  // Numbers and strings compare equal under the Sort, so a mixed index has no single order.
  db.put_node("items/s", R"({"_collection":"items","price":"cheap"})");
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}}}}));
  db.remove_node("items/s");

  // A member the index does not hold (an array value) would be missing from the listing.
  db.put_node("items/a", R"({"_collection":"items","price":[1]})");
  EXPECT_FALSE(ordered_index_in_order_ids(db, kItems, StepList{Step::Sort{{{"price", true}}}}));
}

TEST_F(IndexProbeTest, LookupAndScanAll) {
  const auto index = ordered_index(db, kItems, "price");
  ASSERT_TRUE(index);
  EXPECT_TRUE(has_ordered_index(db, kItems, "qty"));
  EXPECT_FALSE(has_ordered_index(db, seahash("other"), "qty"));

  const IdListView hit = ordered_index_lookup(*index, ScalarKeyView::number(3));
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::vector<NodeId>(hit.ids().begin(), hit.ids().end()), (std::vector<NodeId>{ids[3]}));
  EXPECT_FALSE(ordered_index_lookup(*index, ScalarKeyView::number(3.5)));

  std::vector<double> keys;
  ordered_index_scan_all(*index, true, [&](const ScalarKey& key, IdRange) {
    keys.push_back(key.as_number());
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
  const Entries memory_sides[] = {
      {},
      {{ScalarKey::null(), {9}}, {ScalarKey::number(3), {6}}, {ScalarKey::str("b"), {7}}},
  };
  const auto line_of = [](const ScalarKey& key, IdRange ids) {
    std::string line = json::to_string(scalar_key_to_json(key));
    for (NodeId id : ids) line += " " + std::to_string(id);
    return line;
  };
  const auto listing = [&](const BtreeIndex::Entries& entries, bool descending) {
    std::vector<std::string> out;
    for (const auto& [key, ids] : entries) out.push_back(line_of(key, ids));
    if (descending) std::reverse(out.begin(), out.end());
    return out;
  };
  const Database db;
  for (const Entries& on_file : file_sides) {
    for (const Entries& in_memory : memory_sides) {
      const auto file = FieldIndexFile::from_bytes(
          MappedBytes::owned(encode_field_index_file(btree_index_from_entries(on_file))));
      ASSERT_TRUE(file);
      const BtreeIndex memory = btree_index_from_entries(in_memory);
      Entries both = on_file;
      both.insert(both.end(), in_memory.begin(), in_memory.end());
      const BtreeIndex merged = btree_index_from_entries(both);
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

TEST(TrigramCandidatesTest, SignaturesNarrowAndTheMatcherDecides) {
  Database db;
  std::vector<NodeId> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(db.put_node("d/" + std::to_string(i), R"({"t":"hello world )" + std::to_string(i) + "\"}"));
  }
  const NodeId other = db.put_node("d/x", R"({"t":"goodbye"})");
  all.push_back(other);
  rebuild_trigram_signatures(db);
  auto any = [](NodeId) { return true; };
  auto candidates = [&](std::string_view pattern, bool has_limit, std::uint64_t limit, auto matches) {
    return trigram_signature_candidates(db, "t", pattern, has_limit, limit, matches)->size();
  };

  EXPECT_FALSE(trigram_signature_candidates(db, "missing", "%hello%", false, 0, any));
  EXPECT_EQ(sorted(*trigram_signature_candidates(db, "t", "%goodbye%", false, 0, any)), (std::vector<NodeId>{other}));
  EXPECT_EQ(candidates("%hello%", false, 0, any), 5u);
  EXPECT_EQ(candidates("%hello%", true, 2, any), 2u);
  EXPECT_EQ(candidates("%hello%", true, 0, any), 0u);
  // Pieces shorter than three characters give no trigram: every node, or the first `limit`.
  EXPECT_EQ(sorted(*trigram_signature_candidates(db, "t", "%he%", false, 0, any)), sorted(all));
  EXPECT_EQ(candidates("%he%", true, 4, any), 4u);

  // The limit counts accepted nodes only: rejected candidates never use it up.
  auto two = [&](NodeId id) { return id == all[1] || id == all[3]; };
  EXPECT_EQ(sorted(*trigram_signature_candidates(db, "t", "%hello%", true, 5, two)), sorted({all[1], all[3]}));
  EXPECT_EQ(candidates("%hello%", false, 0, two), 2u);
  EXPECT_EQ(candidates("%hello%", true, 1, two), 1u);
  EXPECT_EQ(candidates("%hello%", true, 5, [](NodeId) { return false; }), 0u);
}

TEST(TrigramCandidatesTest, WithoutALimitEveryMatchingNodeIsACandidate) {
  Database db;
  constexpr int kNodes = 10'050;
  for (int i = 0; i < kNodes; ++i) db.put_node("d/" + std::to_string(i), R"({"t":"hello"})");
  rebuild_trigram_signatures(db);
  EXPECT_EQ(trigram_signature_candidates(db, "t", "%hello%", false, 0, [](NodeId) { return true; })->size(),
            std::size_t{kNodes});
}

}  // namespace
}  // namespace varnoke
