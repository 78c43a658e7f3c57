// Number columns kept by numeric filter scans: a repeated scan answers from the column exactly as
// from the payloads, and any write or removal makes the next scan read the payloads again.
#include "core/number_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exec/field_filters.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

// Random inserts and erases, against a reference map. Ids are drawn from a small range (and 0)
// spread over few slots, so runs wrap around the table's end and erases shift long runs back.
TEST(NodeValueMapTest, AgreesWithAReferenceMap) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    NodeValueMap<double> map;
    std::map<NodeId, double> want;
    for (int step = 0; step < 20000; ++step) {
      const NodeId id = rng() % 3 == 0 ? rng() % 8 : rng() % 600;
      const double x = double(rng() % 1000);
      if (rng() % 3 == 0) {
        EXPECT_EQ(map.erase(id), want.erase(id) == 1);
      } else {
        EXPECT_EQ(map.insert(id, x), want.emplace(id, x).second);
      }
      if (step % 97 == 0) {
        ASSERT_EQ(map.size(), want.size());
        for (NodeId probe = 0; probe < 600; ++probe) {
          const double* got = map.find(probe);
          const auto it = want.find(probe);
          ASSERT_EQ(got != nullptr, it != want.end()) << seed << " " << step << " " << probe;
          if (got) EXPECT_EQ(*got, it->second);
        }
      }
    }
  }
}

TEST(NumberColumnsTest, ForgetsWrittenNodesAndDropsTheLeastRecentlyUsedColumn) {
  NumberColumns columns;
  for (std::size_t k = 0; k < NumberColumns::kMaxColumns; ++k) {
    const NumberColumns::Handle held_c = columns.column("f" + std::to_string(k));
    NumberColumns::Column& c = *held_c;
    columns.add(c, 1, ExactNumber::whole(double(k)));
    columns.add(c, 2, ExactNumber::whole(double(k)));
  }
  EXPECT_EQ(columns.entries(), 2 * NumberColumns::kMaxColumns);
  columns.forget(1);
  EXPECT_EQ(columns.entries(), NumberColumns::kMaxColumns);
  EXPECT_EQ(columns.column("f3")->find(1), nullptr);
  EXPECT_EQ(*columns.column("f3")->find(2), 3.0);
  columns.column("f0");  // used again: f1 is now the oldest
  EXPECT_TRUE(columns.column("new")->empty());
  EXPECT_EQ(columns.entries(), NumberColumns::kMaxColumns - 1);
  EXPECT_EQ(*columns.column("f0")->find(2), 0.0);
  EXPECT_TRUE(columns.column("f1")->empty());                         // dropped, made again empty (dropping f2)
  columns.add(*columns.column("f0"), 2, ExactNumber::floating(7.0));  // a held entry is not replaced
  EXPECT_EQ(*columns.column("f0")->find(2), 0.0);
}

// A column the cache drops while a caller holds it stays whole for the caller, still forgets written
// nodes, and leaves the entry budget with its last holder.
TEST(NumberColumnsTest, AHeldColumnOutlivesItsPlaceInTheCache) {
  NumberColumns columns;
  NumberColumns::Handle held = columns.column("kept");
  columns.add(*held, 1, ExactNumber::whole(1.0));
  columns.add(*held, 2, ExactNumber::whole(2.0));
  for (std::size_t k = 0; k < NumberColumns::kMaxColumns; ++k) {
    columns.add(*columns.column("f" + std::to_string(k)), 3, ExactNumber::whole(double(k)));
  }
  EXPECT_TRUE(columns.column("kept")->empty());  // dropped from the cache, made anew
  EXPECT_EQ(*held->find(1), 1.0);
  EXPECT_EQ(*held->find(2), 2.0);
  columns.forget(2);
  EXPECT_EQ(held->find(2), nullptr);
  EXPECT_EQ(*held->find(1), 1.0);
  const std::size_t with_held = columns.entries();
  held.reset();
  EXPECT_EQ(columns.entries(), with_held - 1);
  columns.clear();
  EXPECT_EQ(columns.entries(), 0u);
}

// A column laid out by the slots of a member list: slots whose node the column does not hold are
// reported open, a forgotten node's slots too (its payload may change in place), slots appended
// since take the column's numbers, and a squeeze lays the list out anew.
TEST(NumberColumnsTest, SlotLayoutFollowsTheListAndForgottenNodes) {
  NumberColumns columns;
  const NumberColumns::Handle held_c = columns.column("x");
  NumberColumns::Column& c = *held_c;
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= 300; ++id) ids.push_back(id);
  IdSequence list(ids);
  for (NodeId id = 1; id <= 300; ++id) {
    if (id != 7) columns.add(c, id, ExactNumber::whole(double(id)));
  }
  auto open = [&] {
    const auto slots = columns.lay_out_slots(c, 99, list);
    EXPECT_TRUE(slots.has_value());
    return slots ? std::vector<std::size_t>(slots->begin(), slots->end()) : std::vector<std::size_t>{};
  };
  EXPECT_EQ(open(), std::vector<std::size_t>{6});
  columns.add_at_slot(c, 6, 7, ExactNumber::floating(70.0));
  EXPECT_TRUE(open().empty());
  EXPECT_EQ(c.by_slot.values[6], 70.0);

  columns.forget(20);  // written in place: slot 19 must not keep the old number
  EXPECT_EQ(open(), std::vector<std::size_t>{19});
  columns.add_at_slot(c, 19, 20, ExactNumber::whole(-1.0));

  list.move_to_end(30);  // slot 300 takes the column's number; slot 29 is a hole
  list.push_back(301);   // not held: open
  EXPECT_EQ(open(), std::vector<std::size_t>{301});
  EXPECT_EQ(c.by_slot.values[300], 30.0);

  const std::uint64_t before = list.layout();
  for (int round = 0; round < 2; ++round) {
    for (NodeId id = 1; id <= 300; ++id) list.move_to_end(id);  // holes come to outnumber values: squeezed
  }
  EXPECT_NE(list.layout(), before);
  EXPECT_EQ(open(), std::vector<std::size_t>{0});  // 301, now first
  std::vector<double> laid;
  list.for_each_slot([&](std::size_t slot) { laid.push_back(c.by_slot.values[slot]); });
  ASSERT_EQ(laid.size(), 301u);
  EXPECT_EQ(laid[1], 1.0);
  EXPECT_EQ(laid[7], 70.0);
  EXPECT_EQ(laid[20], -1.0);
  EXPECT_FALSE(columns.lay_out_slots(c, 99, IdSequence(std::vector<NodeId>{1, 2})).has_value());  // short
}

// A collection large enough for columns, whose `x` takes every kind of value. The parameter puts
// the test straight after the Collection step (the test over the whole list, from the column laid
// out by slot) or after a Take (the test over a set, from the column by node).
class NumberColumnScanTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kNodes = 5000;

  void SetUp() override {
    for (int i = 0; i < kNodes; ++i) put(db, "t", "n" + std::to_string(i), member(i, 0));
    put(db, "other", "o", R"("x":1)");
  }

  // Node i's x: integers and their float spellings, -0, strings, booleans, null, arrays, missing.
  static std::string member(int i, int round) {
    const int v = (i * 37 + round) % 101;
    switch (i % 9) {
      case 0: return R"("x":)" + std::to_string(v);
      case 1: return R"("x":)" + std::to_string(v) + ".0";
      case 2: return R"("x":)" + std::to_string(v) + ".25";
      case 3: return R"("x":")" + std::to_string(v) + R"(")";
      case 4: return R"("x":null)";
      case 5: return v % 2 ? R"("x":-0)" : R"("x":-0.0)";
      case 6: return R"("x":[)" + std::to_string(v) + "]";
      case 7: return R"("y":)" + std::to_string(v);
      default: return R"("x":)" + std::to_string(-v) + "e0";
    }
  }

  // The keys a step keeps, as the per-node test decides on each parsed payload.
  std::vector<std::string> expected(const Step& step) {
    std::vector<std::string> keys;
    for (NodeId id : *db.nodes().members(coll("t"))) {
      const auto payload = db.node_payload_value(id);
      if (field_test_holds(step, payload ? payload->get("x") : nullptr)) keys.push_back(keys_of(db, {id})[0]);
    }
    return keys;
  }

  std::vector<std::string> scanned(const Step& step) {
    if (GetParam()) return keys_of(db, run_steps(db, StepList{Step::Collection{coll("t")}, step}));
    return keys_of(db, run_steps(db, StepList{Step::Collection{coll("t")}, Step::Take{1u << 30}, step}));
  }

  std::vector<Step> steps() {
    return {Step::WhereGt{"x", 50},
            Step::WhereLte{"x", 0},
            Step::WhereBetween{"x", 10, 20.25},
            Step::WhereEq{"x", json::Value(std::uint64_t{40})},
            Step::WhereEq{"x", json::Value(-0.0)},
            Step::WhereNeq{"x", json::Value(std::int64_t{7})},
            Step::WhereGte{"x", NAN}};
  }

  Database db;
};

TEST_P(NumberColumnScanTest, RepeatedScansAgreeWithThePerNodeTest) {
  CountingBackend& reads = count_payload_reads(db);
  for (const Step& step : steps()) {
    const auto want = expected(step);
    EXPECT_EQ(scanned(step), want);
    const int before = reads.reads;
    EXPECT_EQ(scanned(step), want);  // from the column
    EXPECT_EQ(reads.reads, before);
  }
  EXPECT_GT(db.number_columns().entries(), 0u);
  db.trim_memory();
  EXPECT_EQ(db.number_columns().entries(), 0u);
}

TEST_P(NumberColumnScanTest, AScanAfterWritesReadsOnlyTheWrittenNodes) {
  CountingBackend& reads = count_payload_reads(db);
  const Step gt = Step::WhereGt{"x", 50};
  scanned(gt);
  put(db, "t", "n5", R"("x":99)");
  put(db, "t", "n6", R"("x":98)");
  const int before = reads.reads;
  const auto keys = scanned(gt);
  EXPECT_EQ(reads.reads - before, 2);  // the two written nodes
  EXPECT_EQ(keys, expected(gt));
}

TEST_P(NumberColumnScanTest, APayloadThatFailedToReadIsReadAgainNextTime) {
  FlakyBackend& flaky = install_backend<FlakyBackend>(db);
  const Step gt = Step::WhereGt{"x", 50};
  flaky.failing = true;
  EXPECT_TRUE(scanned(gt).empty());
  flaky.failing = false;
  const auto keys = scanned(gt);
  EXPECT_FALSE(keys.empty());
  EXPECT_EQ(keys, expected(gt));
}

TEST_P(NumberColumnScanTest, WritesAndRemovalsAreSeenByTheNextScan) {
  const Step gt = Step::WhereGt{"x", 50};
  // The last-written member keeps its place in the member list when it is written again.
  auto rewrite_last = [&](const char* members) {
    const std::string key = keys_of(db, {db.nodes().members(coll("t"))->to_vector().back()})[0];
    put(db, "t", key, members);
  };
  const std::vector<std::function<void()>> changes = {
      [&] { rewrite_last(R"("x":1000)"); },                                // the same list, a new value
      [&] { rewrite_last(R"("y":1)"); },                                   // the same list, no value
      [&] { put(db, "t", "n0", R"("x":1000)"); },                          // a member is written again
      [&] { put(db, "t", "n9", R"("x":"1000")"); },                        // a number becomes a string
      [&] { db.remove_node("t/n18"); },                                    // a member goes
      [&] { put(db, "t", "fresh", R"("x":77)"); },                         // a member comes
      [&] { db.put_node("t/n27", R"({"_collection":"other","x":99})"); },  // a member moves away
      [&] {  // most members written again: the list is squeezed
        for (int i = 0; i < kNodes; i += 2) put(db, "t", "n" + std::to_string(i), member(i, 1));
      },
  };
  for (std::size_t round = 0; round < changes.size(); ++round) {
    scanned(gt);  // builds the column
    changes[round]();
    EXPECT_EQ(scanned(gt), expected(gt)) << "change " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(WholeListOrSet, NumberColumnScanTest, ::testing::Bool());

}  // namespace
}  // namespace varnoke
