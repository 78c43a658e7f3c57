// The evaluation frame, the source and paging steps, and the refusal of steps not built yet.
#include "exec/pipeline.h"

#include <gtest/gtest.h>

#include "core/index_build.h"
#include "exec/frame.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

// Ages fall as insertion order rises, so an ascending sort by age must reverse the member order,
// while a descending one matches it. The single pet sits in a second collection, which tells a
// scan of all nodes apart from a scan of people.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      ids.push_back(put(db, "people", "p" + std::to_string(i), "\"age\":" + std::to_string(50 - i * 10)));
    }
    other = put(db, "pets", "rex", "\"age\":3");
  }

  Database db;
  std::vector<NodeId> ids;  // ages 50, 40, 30, 20, 10
  NodeId other = 0;
};

TEST_F(PipelineTest, PipelinesWithoutSourceYieldNothing) {
  EXPECT_TRUE(run_steps(db, StepList{}).empty());
  // Skip{0}, Take{5} and WhereNeq on age 1 would let all five people through, so an empty result
  // shows that no step falls back to scanning the database.
  for (const Step& first : {Step(Step::WhereEq{"age", json::Value(30)}), Step(Step::Skip{0}), Step(Step::Take{5}),
                            Step(Step::WhereNeq{"age", json::Value(1)}), Step(Step::Sort{{{"age", true}}})}) {
    EXPECT_TRUE(run_steps(db, StepList{first}).empty());
  }
}

TEST_F(PipelineTest, SourceSteps) {
  // The id of a slug that is never stored, so lookups by it find no node.
  const NodeId missing = seahash("people/none");
  EXPECT_EQ(run_steps(db, StepList{Step::One{ids[1]}}), (std::vector<NodeId>{ids[1]}));
  EXPECT_TRUE(run_steps(db, StepList{Step::One{missing}}).empty());
  // Many keeps the given order and the repeated id, and drops only the id without a node.
  EXPECT_EQ(run_steps(db, StepList{Step::Many{{ids[0], ids[1], ids[0], missing}}}),
            (std::vector<NodeId>{ids[0], ids[1], ids[0]}));
  // Five people and the one pet.
  EXPECT_EQ(run_steps(db, StepList{Step::All{}}).size(), 6u);
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("people")}}), ids);  // member order
  EXPECT_TRUE(run_steps(db, StepList{Step::Collection{coll("nobody")}}).empty());
  // A later source replaces the set.
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("people")}, Step::One{other}}), (std::vector<NodeId>{other}));
}

TEST_F(PipelineTest, SkipAndTake) {
  const Step people = Step::Collection{coll("people")};
  EXPECT_TRUE(run_steps(db, StepList{people, Step::Skip{10}}).empty());
  EXPECT_EQ(run_steps(db, StepList{people, Step::Take{10}}).size(), 5u);
  // Steps apply in the order listed: skipping ids[0] first leaves ids[1] and ids[2] for the take,
  // whereas Take{2} before Skip{1} would leave ids[1] alone.
  EXPECT_EQ(run_steps(db, StepList{people, Step::Skip{1}, Step::Take{2}}), (std::vector<NodeId>{ids[1], ids[2]}));
  EXPECT_TRUE(run_steps(db, StepList{people, Step::Take{0}}).empty());
}

TEST_F(PipelineTest, RowShapingStepsLeaveTheSet) {
  // The result is a list of node ids, so steps that shape rows must pass it on with the same
  // members in the same order.
  const StepList steps = {Step::Collection{coll("people")}, Step::GroupBy{{"age"}}, Step::Having{{}}, Step::Distinct{},
                          Step::Select{{"age"}}};
  EXPECT_EQ(run_steps(db, steps), ids);
}

TEST_F(PipelineTest, OrderByIndexedKeyWithLimitReadsOnlyTheIndex) {
  rebuild_btree_index(db, "people", "age");
  db.apply_remove("people/p4");  // age 10: its index entry goes with it
  // Counting starts after the index build and the removal, so only the queries below can add to
  // it.
  CountingBackend& counter = count_payload_reads(db);
  const Step people = Step::Collection{coll("people")};
  // The flag true sorts ascending: of the remaining ages 50, 40, 30 and 20, the lowest three are
  // 20, 30 and 40.
  EXPECT_EQ(run_steps(db, StepList{people, Step::Sort{{{"age", true}}}, Step::Take{3}}),
            (std::vector<NodeId>{ids[3], ids[2], ids[1]}));
  // A Select between the sort and the limit must not cost the index path.
  EXPECT_EQ(run_steps(db, StepList{people, Step::Sort{{{"age", false}}}, Step::Select{{"age"}}, Step::Take{3}}),
            (std::vector<NodeId>{ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(run_steps(db, StepList{people, Step::Sort{{{"age", true}}}, Step::Take{0}}).empty());
  // Checked before the OFFSET query, which is not held to zero reads.
  EXPECT_EQ(counter.reads, 0);
  // With OFFSET the main loop runs; the result is the same as a sort of every member.
  EXPECT_EQ(run_steps(db, StepList{people, Step::Sort{{{"age", true}}}, Step::Skip{1}, Step::Take{2}}),
            (std::vector<NodeId>{ids[2], ids[1]}));
}

}  // namespace
}  // namespace varnoke
