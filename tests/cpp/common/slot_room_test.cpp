#include "common/slot_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "../common/failing_allocations.h"
#include "common/id_sequence.h"

namespace varnoke {
namespace {

// Lists carved from one block, then written in random order (appends past their room, removals
// squeezing them, moves to the end, take-backs, copies, moves, emptying, lists dropped) against
// plain vectors. A list keeps its room while what it holds fits and gives the room up when it
// grows past it or empties; the block counts exactly the lists still borrowing from it (a probe
// list that is never written reads the count), and goes with the last of them (a leak or a read of
// freed room shows under ASan).
TEST(SlotRoomTest, CarvedListsFollowPlainVectorsThroughWritesInRandomOrder) {
  // Lengths on both sides of the indexed form (256 values and more).
  const std::vector<std::size_t> lengths = {1, 2, 3, 7, 31, 200, 255, 256, 300, 700, 1, 5};
  constexpr int kCopies = 4;
  std::mt19937_64 rng(11);
  std::vector<std::vector<NodeId>> model;
  std::vector<std::optional<IdSequence>> lists;
  std::optional<SlotRoom<NodeId>> probe;
  {
    std::size_t values = 1;
    for (int copy = 0; copy < kCopies; ++copy) {
      for (const std::size_t length : lengths) values += length;
    }
    SlotBlock<NodeId> block(lengths.size() * kCopies + 1, values);
    for (int copy = 0; copy < kCopies; ++copy) {
      for (const std::size_t length : lengths) {
        const std::span<NodeId> room = block.carve(length);
        std::vector<NodeId>& values_of = model.emplace_back();
        for (std::size_t i = 0; i < length; ++i) {
          room[i] = rng() % (length + 3);  // repeats included, as a restored list may hold
          values_of.push_back(room[i]);
        }
        lists.emplace_back(std::in_place, block, room);
      }
    }
    const std::span<NodeId> room = block.carve(1);
    room[0] = 1;
    probe.emplace(block, room);
  }
  // The builder let go of the block: only the lists hold it now.
  const auto borrowing = [&] {
    std::size_t count = 1;  // the probe
    for (const auto& list : lists) count += list && list->borrows_room() ? 1 : 0;
    return count;
  };
  ASSERT_EQ(probe->block_holds(), lists.size() + 1);
  for (int step = 0; step < 20000; ++step) {
    const std::size_t at = rng() % lists.size();
    std::vector<NodeId>& values = model[at];
    if (!lists[at]) lists[at].emplace();
    IdSequence& list = *lists[at];
    const bool was_borrowing = list.borrows_room();
    const std::size_t room = list.capacity();
    const std::size_t slots = list.slot_count();
    const NodeId id = rng() % (values.size() + 5);
    switch (rng() % 9) {
      case 0:
      case 1:  // grown: room of its own once the values outgrow the room
        list.push_back(id);
        values.push_back(id);
        if (was_borrowing) EXPECT_EQ(list.borrows_room(), slots + 1 <= room);
        break;
      case 2:
      case 3:  // squeezed in place; an emptied list lets its room go
        list.erase(id);
        std::erase(values, id);
        if (was_borrowing) EXPECT_EQ(list.borrows_room(), !values.empty());
        break;
      case 4:
        list.move_to_end(id);
        std::erase(values, id);
        values.push_back(id);
        break;
      case 5: {  // a batch taken back
        const std::size_t before = list.slot_count();
        const std::vector<NodeId> before_values = values;
        for (NodeId i = 0; i < 3; ++i) list.push_back(1000 + i);
        list.truncate(before);
        EXPECT_EQ(list.to_vector(), before_values);
        break;
      }
      case 6: {  // a copy has room of its own; the list keeps its room
        const IdSequence copy = list;
        EXPECT_FALSE(copy.borrows_room());
        EXPECT_EQ(copy.to_vector(), values);
        EXPECT_EQ(list.borrows_room(), was_borrowing);
        list.shrink_to_fit();
        EXPECT_EQ(list.borrows_room(), was_borrowing && !values.empty());
        break;
      }
      case 7: {  // moved to another list's place, which lets its own room go
        const std::size_t to = rng() % lists.size();
        if (to == at) break;
        lists[to] = std::move(*lists[at]);
        model[to] = std::move(values);
        lists[at].reset();
        model[at].clear();
        break;
      }
      default:  // dropped
        lists[at].reset();
        values.clear();
    }
    if (lists[at]) ASSERT_EQ(lists[at]->to_vector(), model[at]) << "step " << step;
    ASSERT_EQ(probe->block_holds(), borrowing()) << "step " << step;
    if (step % 101 == 0) {
      for (std::size_t i = 0; i < lists.size(); ++i) {
        ASSERT_EQ(lists[i] ? lists[i]->to_vector() : std::vector<NodeId>(), model[i]) << "list " << i;
      }
    }
  }
  for (auto& list : lists) list.reset();
  EXPECT_EQ(probe->block_holds(), 1u);
}

// The room's own count of holds, through every way a borrowed room changes hands.
TEST(SlotRoomTest, TheBlockCountsTheRoomsBorrowingFromIt) {
  std::optional<SlotBlock<NodeId>> block(std::in_place, 4, 7);
  const auto carve = [&](std::size_t count) {
    const std::span<NodeId> room = block->carve(count);
    for (std::size_t i = 0; i < count; ++i) room[i] = 10 + i;
    return SlotRoom<NodeId>(*block, room);
  };
  SlotRoom<NodeId> a = carve(1);
  SlotRoom<NodeId> b = carve(2);
  SlotRoom<NodeId> c = carve(3);
  std::optional<SlotRoom<NodeId>> d(carve(1));
  EXPECT_EQ(a.block_holds(), 5u);  // the builder and four rooms
  block.reset();
  EXPECT_EQ(a.block_holds(), 4u);

  SlotRoom<NodeId> copy = b;  // a copy holds nothing of the block
  EXPECT_FALSE(copy.borrowed());
  EXPECT_EQ(copy.capacity(), 2u);
  SlotRoom<NodeId> moved = std::move(b);  // a move hands the hold on
  EXPECT_TRUE(moved.borrowed());
  EXPECT_EQ(a.block_holds(), 4u);

  c.erase_if([](NodeId id) { return id == 11; });  // squeezed in place
  EXPECT_TRUE(c.borrowed());
  EXPECT_EQ(c.capacity(), 3u);
  c.push_back(20);  // fits the room it has
  EXPECT_TRUE(c.borrowed());
  c.push_back(21);  // past it: room of its own, twice the size
  EXPECT_FALSE(c.borrowed());
  EXPECT_EQ(c.capacity(), 6u);
  EXPECT_EQ(std::vector<NodeId>(c.begin(), c.end()), (std::vector<NodeId>{10, 12, 20, 21}));
  EXPECT_EQ(a.block_holds(), 3u);

  moved.shrink_to(0);  // emptied
  EXPECT_FALSE(moved.borrowed());
  EXPECT_EQ(a.block_holds(), 2u);
  moved = std::move(*d);  // assigned a borrowed room: the count is unchanged
  EXPECT_EQ(a.block_holds(), 2u);
  d.reset();
  EXPECT_EQ(a.block_holds(), 2u);
  moved = SlotRoom<NodeId>();  // its room let go
  EXPECT_EQ(a.block_holds(), 1u);
  EXPECT_EQ(*a.begin(), 10u);  // the last room reads on; the block goes with it (ASan: no leak)
}

// A borrowed list that cannot get room of its own to grow into stays as it was, room and hold
// included, and grows once the memory is there.
TEST(SlotRoomTest, AFailedMoveToRoomOfItsOwnChangesNothing) {
  std::vector<NodeId> ids(300);
  for (NodeId i = 0; i < ids.size(); ++i) ids[i] = i * 3;
  for (const std::size_t length : {std::size_t{4}, ids.size()}) {
    SlotBlock<NodeId> block(1, length);
    const std::span<NodeId> room = block.carve(length);
    std::copy_n(ids.begin(), length, room.begin());
    IdSequence list(block, room);
    const std::vector<NodeId> before = list.to_vector();
    fail_allocations_from(0);
    EXPECT_THROW(list.push_back(7000), std::bad_alloc);
    fail_allocations_from(-1);
    EXPECT_TRUE(list.borrows_room());
    EXPECT_EQ(list.to_vector(), before);
    EXPECT_FALSE(list.contains(7000));
    list.push_back(7000);
    EXPECT_FALSE(list.borrows_room());
    EXPECT_TRUE(list.contains(7000));
    EXPECT_EQ(list.erase(0), 1u);
  }
}

}  // namespace
}  // namespace varnoke
