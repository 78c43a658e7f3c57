// NOT, OR and the set operation steps.
#include "exec/set_steps.h"

#include <gtest/gtest.h>

#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;
using V = json::Value;

// Checks which nodes survive negation, disjunction and the set operations, and how a single
// condition is tested on a JSON row outside a pipeline. SetUp stores a small collection t whose
// nodes differ in which members they have and of which kind, plus one node in u. The pipeline
// tests compare ids in order, so the order of the puts in SetUp is part of the expected results.
class SetStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a1 = put(db, "t", "a1", R"("a":1)");
    a2 = put(db, "t", "a2", R"("a":2,"b":2,"c":1)");
    as = put(db, "t", "as", R"("a":"x","b":2,"c":0)");
    none = put(db, "t", "none", R"("b":2,"c":5)");
    big = put(db, "t", "big", R"("a":9,"s":"ABC")");
    u1 = put(db, "u", "u1", R"("a":1)");
  }

  std::vector<NodeId> keep(const Step& step) { return run_steps(db, StepList{Step::Collection{coll("t")}, step}); }

  Database db;
  NodeId a1 = 0, a2 = 0, as = 0, none = 0, big = 0, u1 = 0;
};

TEST_F(SetStepTest, Negation) {
  EXPECT_EQ(keep(Step::WhereNot{Step(Step::WhereEq{"a", V(1)})}), (std::vector<NodeId>{a2, as, none, big}));
  EXPECT_EQ(keep(Step::WhereNot{Step(Step::WhereNot{Step(Step::WhereGt{"a", 5})})}), keep(Step::WhereGt{"a", 5}));
  // NOT (a != 1) is false for a node that lacks a.
  EXPECT_EQ(keep(Step::WhereNot{Step(Step::WhereNeq{"a", V(1)})}), (std::vector<NodeId>{a1}));
}

TEST_F(SetStepTest, Disjunction) {
  // The outer list holds alternatives, each inner list conditions that must all hold. Node as has
  // b = 2 but c = 0, so it fails the second alternative; none passes it with c = 5.
  const Step any = Step::WhereOr{{{Step::WhereEq{"a", V(1)}}, {Step::WhereEq{"b", V(2)}, Step::WhereGt{"c", 0}}}};
  EXPECT_EQ(keep(any), (std::vector<NodeId>{a1, a2, none}));
  EXPECT_TRUE(keep(Step::WhereOr{{}}).empty());
  // One alternative without conditions holds for all five nodes, unlike the empty list of
  // alternatives above.
  EXPECT_EQ(keep(Step::WhereOr{{{}}}).size(), 5u);
  EXPECT_EQ(keep(Step::WhereOr{{{Step::Like{"s", "%b%", true}}}}), (std::vector<NodeId>{big}));
  EXPECT_TRUE(keep(Step::WhereOr{{{Step::Like{"s", "%b%", false}}}}).empty());
}

TEST_F(SetStepTest, ConditionsWithoutAPerNodeTestYetRefuse) {
  EXPECT_THROW(keep(Step::WhereNot{Step(Step::StDWithin{1, 2, 3})}), SqlError);
  EXPECT_THROW(keep(Step::WhereOr{{{Step::SearchFilter{"x", std::nullopt}}}}), SqlError);
}

TEST_F(SetStepTest, ConditionTestOnRowsInHand) {
  const V row = json::parse(R"({"__AGG__COUNT__*":3,"city":"x"})");
  const auto holds = [&](const Step& step) { return ConditionTest(step).holds(&row); };
  EXPECT_TRUE(holds(Step::WhereGt{"__AGG__COUNT__*", 1}));
  // The absent sum fails the comparison; read as 0 it would exceed -1.
  EXPECT_FALSE(holds(Step::WhereGt{"__AGG__SUM__x", -1}));
  EXPECT_TRUE(holds(Step::WhereEq{"city", V("x")}));
  EXPECT_TRUE(holds(Step::WhereNot{Step(Step::WhereEq{"city", V("y")})}));
  // One test made for a step serves row after row (HAVING): its readers keep nothing of earlier rows.
  const Step step = Step::WhereOr{{{Step::WhereGt{"n", 5}}, {Step::WhereNot{Step(Step::Like{"s", "%ab%", false})}}}};
  const ConditionTest having(step);
  // The fourth row lacks s, so LIKE fails and its negation holds. The last lacks n and its s
  // matches, so both alternatives fail.
  const std::vector<std::pair<const char*, bool>> rows = {
      {R"({"n":6,"s":"ab"})", true}, {R"({"n":1,"s":"xaby"})", false}, {R"({"n":1,"s":"b"})", true},
      {R"({"n":1})", true},          {R"({"n":9,"s":"ab"})", true},    {R"({"s":"ab"})", false}};
  for (const auto& [text, want] : rows) {
    const V value = json::parse(text);
    EXPECT_EQ(having.holds(&value), want) << text;
  }
  // A stored node is tested on its payload, a missing one as no document.
  const auto stored = db.node_payload_value(a1);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(ConditionTest(Step::WhereEq{"a", V(1.0)}).holds(&*stored));
  EXPECT_FALSE(db.node_payload_value(seahash("t/gone")));
  EXPECT_TRUE(ConditionTest(Step::WhereIsNull{"a", false}).holds(nullptr));
}

TEST_F(SetStepTest, SetOperations) {
  const StepList xyx = {Step::Many{{a1, u1, a1}}};
  auto with = [&](Step step) {
    StepList steps = xyx;
    steps.push_back(std::move(step));
    return run_steps(db, steps);
  };
  // Both copies of a1 on the left survive the intersection; the subtraction below drops both.
  EXPECT_EQ(with(Step::Intersect{{Step::Collection{coll("t")}}}), (std::vector<NodeId>{a1, a1}));
  EXPECT_EQ(with(Step::Subtract{{Step::One{a1}}}), (std::vector<NodeId>{u1}));
  // The a2 already present is not added again, but as is added twice: repeats within the right
  // side stay.
  EXPECT_EQ(run_steps(db, StepList{Step::Many{{a1, a2}}, Step::Union{{Step::Many{{a2, as, as}}}}}),
            (std::vector<NodeId>{a1, a2, as, as}));
  // A sub-pipeline without a source yields nothing.
  EXPECT_TRUE(with(Step::Intersect{{Step::WhereEq{"a", V(1)}}}).empty());
  EXPECT_EQ(with(Step::Subtract{{Step::WhereEq{"a", V(1)}}}).size(), 3u);
  EXPECT_EQ(with(Step::Union{{Step::WhereEq{"a", V(1)}}}).size(), 3u);
}

}  // namespace
}  // namespace varnoke
