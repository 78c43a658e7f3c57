// The Collection step's index shortcuts: what they answer, what they consume, and that their
// answers equal the step-by-step evaluation.
#include "exec/scan_shortcuts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/index_build.h"
#include "exec/frame.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

// People with an age and a score; ordered indexes on both.
class ScanShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20; ++i) {
      ids.push_back(put(db, "p", "k" + std::to_string(i),
                        "\"age\":" + std::to_string(i) + ",\"score\":" + std::to_string(i % 5) +
                            ",\"tags\":" + (i % 2 ? "[\"x\"]" : "[]")));
    }
    put(db, "q", "other", R"("age":12,"score":1)");
    rebuild_btree_index(db, "p", "age");
    rebuild_btree_index(db, "p", "score");
  }

  // Runs the pipeline after a Collection step, and returns the consumed positions and the set.
  std::pair<std::vector<std::size_t>, std::vector<NodeId>> answer(StepList following) {
    following.insert(following.begin(), Step::Collection{coll("p")});
    EvalFrame f(db, following);
    if (!answer_collection_shortcut(f, 0, coll("p"))) return {};
    std::vector<std::size_t> consumed;
    for (std::size_t i = 0; i < following.size(); ++i) {
      if (f.consumed(i)) consumed.push_back(i);
    }
    return {consumed, f.ids};
  }

  std::vector<NodeId> sorted(std::vector<NodeId> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Database db;
  std::vector<NodeId> ids;
};

TEST_F(ScanShortcutTest, RangesOnTwoIndexedFieldsAreIntersected) {
  const auto [consumed, got] = answer({Step::WhereGt{"age", 10}, Step::WhereGt{"age", 5}, Step::WhereLt{"score", 3}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{1, 2, 3}));
  std::vector<NodeId> want;
  for (int i = 11; i < 20; ++i) {
    if (i % 5 < 3) want.push_back(ids[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(sorted(got), sorted(want));
}

TEST_F(ScanShortcutTest, OneIndexedRangeWithItsPartner) {
  const auto [consumed, got] = answer({Step::WhereGt{"age", 3}, Step::WhereEq{"x", json::Value(1)}, Step::WhereLte{"age", 6}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(got, (std::vector<NodeId>{ids[4], ids[5], ids[6]}));  // key order
}

TEST_F(ScanShortcutTest, EqualityAnsweredAheadOfOtherSteps) {
  const auto [consumed, got] = answer({Step::ArrayContains{"tags", {}}, Step::WhereEq{"score", json::Value(2)},
                                       Step::Sort{{{"age", false}}}, Step::Take{10}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{2}));
  EXPECT_EQ(got, (std::vector<NodeId>{ids[2], ids[7], ids[12], ids[17]}));
  // The whole pipeline: the filter and the sort and take still run.
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("p")}, Step::ArrayContains{"tags", {json::Value("x")}},
                                   Step::WhereEq{"score", json::Value(2)}, Step::Sort{{{"age", false}}}, Step::Take{10}}),
            (std::vector<NodeId>{ids[17], ids[7]}));
}

TEST_F(ScanShortcutTest, SortOrderFromTheIndex) {
  const auto [consumed, got] = answer({Step::Sort{{{"age", true}}}, Step::Skip{5}, Step::Take{10}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{1}));
  EXPECT_EQ(got.size(), 20u);  // no cut: a Skip lies between the Sort and the Take
  std::vector<NodeId> want(ids.begin() + 5, ids.begin() + 15);
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("p")}, Step::Sort{{{"age", true}}}, Step::Skip{5}, Step::Take{10}}),
            want);
}

TEST_F(ScanShortcutTest, NoShortcutAfterAFilterThatTheIndexCannotAnswer) {
  const auto [consumed, got] = answer({Step::ArrayContains{"tags", {}}, Step::Sort{{{"age", true}}}, Step::Take{10}});
  EXPECT_TRUE(consumed.empty());
  EXPECT_TRUE(got.empty());
}

TEST_F(ScanShortcutTest, NullValuesAreLeftToThePerNodeTest) {
  // The Null key also lists nodes lacking the field; equality on null is not answered from it.
  put(db, "p", "nofield", R"("score":1)");
  const NodeId with_null = put(db, "p", "null", R"("age":null)");
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("p")}, Step::WhereEq{"age", json::Value()}}),
            (std::vector<NodeId>{with_null}));
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("p")}, Step::WhereIn{"age", {json::Value(), json::Value(3)}}}),
            (std::vector<NodeId>{ids[3], with_null}));
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("p")}, Step::WhereNeq{"age", json::Value()}}).size(), 21u);
}

}  // namespace
}  // namespace varnoke
