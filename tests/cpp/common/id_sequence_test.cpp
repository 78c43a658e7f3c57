#include "common/id_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace varnoke {
namespace {

std::vector<NodeId> listed(IdRange ids) { return std::vector<NodeId>(ids.begin(), ids.end()); }

// Random appends (repeats included), moves to the end and removals against a plain vector, at lengths on both sides
// of the indexed form, with enough removals to squeeze the holes out many times.
TEST(IdSequenceTest, FollowsAPlainVectorThroughRandomAppendsAndRemovals) {
  for (const NodeId universe : {NodeId{20}, NodeId{1000}}) {
    std::mt19937_64 rng(universe);
    IdSequence seq;
    std::vector<NodeId> model;
    for (int i = 0; i < 40000; ++i) {
      const NodeId id = rng() % universe;
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          const std::size_t count = static_cast<std::size_t>(std::count(model.begin(), model.end(), id));
          // The asks ahead of a removal read only within the list and change nothing.
          seq.prefetch(id);
          seq.prefetch_value(id);
          EXPECT_EQ(seq.erase(id), count);
          std::erase(model, id);
          break;
        }
        case 3:  // a repeat, as a restored list may hold
          seq.push_back(id);
          model.push_back(id);
          break;
        case 4:
        case 5:  // a re-put moving the id as one step (repeats collapse into one)
          seq.move_to_end(id);
          std::erase(model, id);
          model.push_back(id);
          break;
        default:  // a re-put: out, then in again at the end
          seq.erase(id);
          std::erase(model, id);
          seq.push_back(id);
          model.push_back(id);
      }
      ASSERT_EQ(seq.size(), model.size());
      ASSERT_EQ(seq.contains(id), std::find(model.begin(), model.end(), id) != model.end());
      if (i % 97 == 0) ASSERT_EQ(seq.to_vector(), model) << "step " << i;
      if (i % 97 == 0 && !seq.may_repeat()) {
        std::vector<NodeId> sorted = model;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "step " << i;
      }
    }
    EXPECT_EQ(listed(seq), model);
    const IdSequence copy = seq;
    seq.shrink_to_fit();
    EXPECT_EQ(seq.to_vector(), model);
    EXPECT_EQ(seq.capacity(), model.size());
    EXPECT_EQ(copy, seq);
  }
}

// A walk that must visit each id once asks the list whether it can skip its own check.
TEST(IdSequenceTest, AnIndexedListTellsWhenNoIdIsListedTwice) {
  IdSequence seq;
  for (NodeId id = 1; id <= 300; ++id) seq.push_back(id);
  EXPECT_FALSE(seq.may_repeat());
  seq.move_to_end(7);
  seq.erase(9);
  EXPECT_FALSE(seq.may_repeat());
  seq.push_back(5);
  EXPECT_TRUE(seq.may_repeat());
  EXPECT_TRUE(IdSequence(std::vector<NodeId>{1, 2}).may_repeat());  // a short list keeps no record
}

TEST(IdSequenceTest, RangesSkipHolesAndViewPlainLists) {
  std::vector<NodeId> ids(400);
  for (NodeId i = 0; i < ids.size(); ++i) ids[i] = i * 7;
  IdSequence seq(ids);
  for (NodeId i = 0; i < 400; i += 3) seq.erase(i * 7);  // holes, too few to be squeezed
  std::vector<NodeId> kept;
  for (NodeId i = 0; i < 400; ++i) {
    if (i % 3 != 0) kept.push_back(i * 7);
  }
  const IdRange range(seq);
  EXPECT_EQ(range.size(), kept.size());
  EXPECT_EQ(listed(range), kept);
  seq.erase(1 * 7);
  seq.erase(2 * 7);
  EXPECT_EQ(*IdRange(seq).begin(), 4 * 7);  // leading holes are skipped too

  EXPECT_EQ(listed(IdRange(ids)), ids);
  EXPECT_TRUE(IdRange().empty());
  EXPECT_EQ(IdRange().begin(), IdRange().end());
  EXPECT_TRUE(listed(IdListView().ids()).empty());
  EXPECT_EQ(listed(IdListView(std::vector<NodeId>{3, 1}).ids()), (std::vector<NodeId>{3, 1}));
}

// A batch taken back drops its appended slots; the slots may be filled anew by other values, so a
// store laid out by slot must see a new layout.
TEST(IdSequenceTest, TruncateTakesAppendsBackUnderANewLayout) {
  std::vector<NodeId> ids(300);
  for (NodeId i = 0; i < ids.size(); ++i) ids[i] = i;
  IdSequence seq(ids);
  seq.erase(5);  // a hole before the cut stays a hole
  const std::size_t before = seq.slot_count();
  const std::uint64_t layout = seq.layout();
  ASSERT_NE(layout, 0u);
  for (NodeId i = 1000; i < 1010; ++i) seq.push_back(i);
  seq.erase(1003);
  seq.truncate(before);
  std::erase(ids, NodeId{5});
  EXPECT_EQ(seq.to_vector(), ids);
  EXPECT_EQ(seq.slot_count(), before);
  EXPECT_NE(seq.layout(), layout);
  EXPECT_FALSE(seq.contains(1001));
  EXPECT_TRUE(seq.contains(299));
  seq.push_back(7000);
  EXPECT_EQ(seq.erase(7000), 1u);
}

}  // namespace
}  // namespace varnoke
