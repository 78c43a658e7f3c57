// The access pass: which route a Collection step takes and which steps it answers, the ids each
// route gives, the marks of filters and sorts, and that the answers equal the step-by-step
// evaluation.
#include "exec/access_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "../schema/indexed_items.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/index_build.h"
#include "core/spatial_index.h"
#include "exec/collection_route.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

const std::uint64_t kItems = seahash("items");

class RouteChoiceTest : public IndexedItemsTest {
 protected:
  // The route a Collection step of "items" takes before `following` when it is one of `kinds`:
  // the ids it gives and the positions (in `following`) of the steps it answers.
  struct Answer {
    std::vector<NodeId> ids;
    std::vector<std::size_t> answered;
  };
  std::optional<Answer> route_of(std::initializer_list<CollectionAccess> kinds, const StepList& following) {
    const ChosenRoute chosen = choose_collection_route(db, kItems, following);
    if (std::find(kinds.begin(), kinds.end(), chosen.route.access) == kinds.end()) return std::nullopt;
    return Answer{collection_route_ids(db, kItems, chosen.route, 0), {chosen.answered.begin(), chosen.answered.end()}};
  }
  std::optional<Answer> single(const StepList& following) {
    return route_of({CollectionAccess::Equality, CollectionAccess::Inequality, CollectionAccess::Range}, following);
  }
  std::optional<Answer> intersection(const StepList& following) {
    return route_of({CollectionAccess::Intersection}, following);
  }
  std::optional<Answer> in_order(const StepList& following) { return route_of({CollectionAccess::InOrder}, following); }
};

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

  // The steps a route of the Collection step answers (positions in the whole pipeline), and its
  // set; nothing when the step lists its members.
  std::pair<std::vector<std::size_t>, std::vector<NodeId>> answer(StepList following) {
    following.insert(following.begin(), Step::Collection{coll("p")});
    const AccessPlan plan = choose_access(db, following);
    const CollectionRoute& route = *plan.route(0);
    if (route.access == CollectionAccess::Members) return {};
    std::vector<std::size_t> answered;
    for (std::size_t i = 0; i < following.size(); ++i) {
      if (plan.marks[i].access == StepAccess::Answered) answered.push_back(i);
    }
    return {answered, collection_route_ids(db, coll("p"), route, 0)};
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
  const auto [consumed, got] =
      answer({Step::WhereGt{"age", 3}, Step::WhereEq{"x", json::Value(1)}, Step::WhereLte{"age", 6}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(got, (std::vector<NodeId>{ids[4], ids[5], ids[6]}));  // key order
}

TEST_F(ScanShortcutTest, EqualityAnsweredAheadOfOtherSteps) {
  const auto [consumed, got] = answer({Step::ArrayContains{"tags", {}}, Step::WhereEq{"score", json::Value(2)},
                                       Step::Sort{{{"age", false}}}, Step::Take{10}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{2}));
  EXPECT_EQ(got, (std::vector<NodeId>{ids[2], ids[7], ids[12], ids[17]}));
  // The whole pipeline: the filter and the sort and take still run.
  EXPECT_EQ(
      run_steps(db, StepList{Step::Collection{coll("p")}, Step::ArrayContains{"tags", {json::Value("x")}},
                             Step::WhereEq{"score", json::Value(2)}, Step::Sort{{{"age", false}}}, Step::Take{10}}),
      (std::vector<NodeId>{ids[17], ids[7]}));
}

// A LIKE on a field with a GIN store, behind per-node filters only: the members the store selects,
// in member order (not the store's row order), make the set, and the LIKE tests them without asking
// the store again. Without a trigram in the pattern, or behind another kind of step, the members
// are listed.
TEST_F(ScanShortcutTest, LikeStartsFromItsGinSelection) {
  const NodeId n1 = put(db, "p", "n1", R"("name":"alpha beta")");
  put(db, "p", "n2", R"("name":"gamma")");
  const NodeId n3 = put(db, "p", "n3", R"("name":"alphabet")");
  put(db, "q", "n4", R"("name":"alpha")");
  rebuild_gin_index(db, "name");
  put(db, "p", "n1", R"("name":"alpha beta","x":1)");  // moves to the end of the members

  const auto plan_of = [&](StepList following) {
    following.insert(following.begin(), Step::Collection{coll("p")});
    return std::make_pair(choose_access(db, following), following);
  };
  const auto [plan, steps] = plan_of({Step::WhereEq{"x", json::Value(1)}, Step::Like{"name", "%lph%", false}});
  ASSERT_EQ(plan.route(0)->access, CollectionAccess::Trigrams);
  EXPECT_TRUE(plan.marks[2].preselected);
  EXPECT_EQ(plan.marks[2].access, StepAccess::TextIndex);
  EXPECT_EQ(collection_route_ids(db, coll("p"), *plan.route(0), 0), (std::vector<NodeId>{n3, n1}));
  EXPECT_EQ(run_steps(db, steps), (std::vector<NodeId>{n1}));
  EXPECT_EQ(run_steps(db, plan_of({Step::Like{"name", "%lph%", false}}).second), (std::vector<NodeId>{n3, n1}));

  for (const StepList& following :
       {StepList{Step::Like{"name", "%lp%", false}}, StepList{Step::Take{5}, Step::Like{"name", "%lph%", false}},
        StepList{Step::Like{"other", "%lph%", false}}}) {
    EXPECT_EQ(plan_of(following).first.route(0)->access, CollectionAccess::Members);
  }
}

TEST_F(ScanShortcutTest, SortOrderFromTheIndex) {
  // Paging right after the Sort: the walk reaches the end of the page, the Skip cuts its start.
  const StepList steps{Step::Collection{coll("p")}, Step::Sort{{{"age", true}}}, Step::Skip{5}, Step::Take{10}};
  const AccessPlan plan = choose_access(db, steps);
  EXPECT_EQ(plan.access, PipelineAccess::OrderWalk);
  EXPECT_EQ(plan.walk.limit, 15u);
  std::vector<NodeId> want(ids.begin() + 5, ids.begin() + 15);
  EXPECT_EQ(run_steps(db, steps), want);

  // DISTINCT rows are paged after the steps: the route lists the whole index in the Sort's order.
  const auto [consumed, got] = answer({Step::Sort{{{"age", true}}}, Step::Distinct{}, Step::Skip{5}, Step::Take{10}});
  EXPECT_EQ(consumed, (std::vector<std::size_t>{1}));
  EXPECT_EQ(got.size(), 20u);  // no cut: a Skip lies between the Sort and the Take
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

TEST_F(RouteChoiceTest, OneFieldRangeWithItsPartner) {
  const StepList steps = {Step::WhereGt{"price", 5}, Step::Select{{"name"}}, Step::WhereLt{"price", 9}};
  const auto answer = single(steps);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ids, (std::vector<NodeId>{ids[6], ids[7], ids[8]}));  // key order
  EXPECT_EQ(answer->answered[0], 0u);
  EXPECT_EQ(answer->answered[1], 2u);
}

// A numeric condition never picks up strings, booleans or nulls.
TEST_F(RouteChoiceTest, RangesStayWithinNumbers) {
  const NodeId text = db.put_node("items/t", R"({"_collection":"items","price":"40"})");
  const NodeId flag = db.put_node("items/f", R"({"_collection":"items","price":true})");
  const NodeId none = db.put_node("items/x", R"({"_collection":"items"})");
  for (const StepList& steps : {StepList{Step::WhereGt{"price", 3}}, StepList{Step::WhereLt{"price", 3}},
                                StepList{Step::WhereGte{"price", -1e300}}}) {
    const auto answer = single(steps);
    ASSERT_TRUE(answer);
    for (NodeId id : {text, flag, none}) {
      EXPECT_EQ(std::count(answer->ids.begin(), answer->ids.end(), id), 0);
    }
  }
  EXPECT_EQ(single(StepList{Step::WhereGte{"price", -1e300}})->ids.size(), 10u);
}

TEST_F(RouteChoiceTest, NanBoundsMatchNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(single(StepList{Step::WhereLt{"price", nan}})->ids.empty());
  EXPECT_TRUE(single(StepList{Step::WhereBetween{"price", 0, nan}})->ids.empty());
  const auto both =
      intersection(StepList{Step::WhereGt{"price", nan}, Step::WhereLt{"price", 5}, Step::WhereLt{"qty", 9}});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->ids.empty());
}

TEST_F(RouteChoiceTest, EqualityAndInequality) {
  const NodeId none = db.put_node("items/x", R"({"_collection":"items","qty":1})");
  auto eq = single(StepList{Step::WhereEq{"price", json::Value(4)}});
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->ids, (std::vector<NodeId>{ids[4]}));

  eq = single(StepList{Step::WhereEq{"price", json::Value(4.5)}});
  ASSERT_TRUE(eq);
  EXPECT_TRUE(eq->ids.empty());

  const auto neq = single(StepList{Step::WhereNeq{"price", json::Value(4)}});
  ASSERT_TRUE(neq);
  EXPECT_EQ(sorted(neq->ids), sorted([&] {
              auto all = items_where([](int i) { return i != 4; });
              all.push_back(none);  // lacks the field: not equal to 4
              return all;
            }()));

  // Arrays and objects have no key; null also holds nodes lacking the field: both left to the per-node test.
  EXPECT_FALSE(single(StepList{Step::WhereEq{"price", json::parse("[4]")}}));
  EXPECT_FALSE(single(StepList{Step::WhereEq{"price", json::Value()}}));
  EXPECT_FALSE(single(StepList{Step::WhereNeq{"price", json::Value()}}));
  EXPECT_FALSE(single(StepList{Step::WhereEq{"unindexed", json::Value(1)}}));
}

TEST_F(RouteChoiceTest, SingleAnswerStopsWhereTheSetStopsBeingMembers) {
  const auto after_search =
      single(StepList{Step::SearchFilter{"x", std::nullopt}, Step::WhereEq{"price", json::Value(2)}});
  ASSERT_TRUE(after_search);
  EXPECT_EQ(after_search->answered[0], 1u);

  for (const Step& stop :
       {Step(Step::Take{3}), Step(Step::Skip{1}), Step(Step::Forward{1}), Step(Step::Union{{}}), Step(Step::One{1})}) {
    EXPECT_FALSE(single(StepList{stop, Step::WhereEq{"price", json::Value(2)}}));
  }
  // A partner beyond such a step is not taken.
  const auto alone = single(StepList{Step::WhereGt{"price", 5}, Step::Take{2}, Step::WhereLt{"price", 8}});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->answered.size(), 1u);
  EXPECT_EQ(alone->ids.size(), 4u);
}

TEST_F(RouteChoiceTest, IntersectsRangesOnTwoFields) {
  const StepList steps = {Step::WhereGte{"price", 5}, Step::Like{"name", "n", false}, Step::WhereLt{"qty", 3}};
  const auto answer = intersection(steps);
  ASSERT_TRUE(answer);
  EXPECT_EQ(sorted(answer->ids), items_where([](int i) { return i >= 5 && 9 - i < 3; }));
  EXPECT_EQ(answer->answered, (std::vector<std::size_t>{0, 2}));

  // Two bounds on one side keep the tighter one, so every reported step holds.
  const StepList tight = {Step::WhereGt{"price", 7}, Step::WhereGt{"price", 2}, Step::WhereLt{"qty", 9}};
  const auto narrowed = intersection(tight);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(sorted(narrowed->ids), items_where([](int i) { return i > 7; }));
  EXPECT_EQ(narrowed->answered, (std::vector<std::size_t>{0, 1, 2}));

  EXPECT_FALSE(intersection(StepList{Step::WhereGte{"price", 5}, Step::WhereLt{"price", 8}}));
  EXPECT_FALSE(intersection(StepList{Step::WhereGte{"price", 5}, Step::WhereLt{"nothing", 3}}));
  EXPECT_FALSE(intersection(StepList{Step::WhereGte{"price", 5}, Step::Sort{{{"x", true}}}, Step::WhereLt{"qty", 3}}));
}

TEST_F(RouteChoiceTest, InOrderListingWhenExact) {
  const StepList desc = {Step::Sort{{{"price", false}}}, Step::Take{3}, Step::Select{{"name"}}};
  const auto answer = in_order(desc);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ids, (std::vector<NodeId>{ids[9], ids[8], ids[7]}));
  EXPECT_EQ(answer->answered[0], 0u);

  // A Skip between Sort and Take: every id, the steps page afterwards.
  EXPECT_EQ(in_order(StepList{Step::Sort{{{"price", true}}}, Step::Skip{5}, Step::Take{2}})->ids.size(), 10u);
  EXPECT_TRUE(in_order(StepList{Step::Sort{{{"price", true}}}, Step::Take{0}})->ids.empty());

  EXPECT_FALSE(in_order(StepList{Step::WhereGt{"price", 1}, Step::Sort{{{"price", true}}}}));
  EXPECT_FALSE(in_order(StepList{Step::Take{2}, Step::Sort{{{"price", true}}}}));
  EXPECT_FALSE(in_order(StepList{Step::ArrayContains{"a", {}}, Step::Sort{{{"price", true}}}}));
  EXPECT_FALSE(in_order(StepList{Step::Sort{{{"price", true}, {"qty", true}}}}));
  EXPECT_FALSE(in_order(StepList{Step::Sort{{{"unindexed", true}}}}));
  EXPECT_TRUE(in_order(StepList{Step::Distinct{}, Step::Sort{{{"name", true}}}}));
}

TEST_F(RouteChoiceTest, InOrderListingRefusesWhenTheSortWouldDiffer) {
  // A member without the field sorts first under the Sort but sits under Null with explicit nulls.
  db.put_node("items/x", R"({"_collection":"items"})");
  EXPECT_FALSE(in_order(StepList{Step::Sort{{{"price", true}}}}));
  db.remove_node("items/x");
  ASSERT_TRUE(in_order(StepList{Step::Sort{{{"price", true}}}}));

  // Numbers and strings compare equal under the Sort, so a mixed index has no single order.
  db.put_node("items/s", R"({"_collection":"items","price":"cheap"})");
  EXPECT_FALSE(in_order(StepList{Step::Sort{{{"price", true}}}}));
  db.remove_node("items/s");

  // A member the index does not hold (an array value) would be missing from the listing.
  db.put_node("items/a", R"({"_collection":"items","price":[1]})");
  EXPECT_FALSE(in_order(StepList{Step::Sort{{{"price", true}}}}));
}

// Filters and sorts over members only take their index; after a hop they test each node.
TEST_F(RouteChoiceTest, FiltersAndSortsTakeTheIndexWhileTheSetHoldsMembersOnly) {
  const StepList steps = {Step::Collection{kItems},
                          Step::ArrayContains{"tags", {}},
                          Step::WhereEq{"name", json::Value("n1")},
                          Step::WhereIn{"qty", {json::Value(1), json::parse("[1]")}},
                          Step::Sort{{{"qty", true}}},
                          Step::Forward{1},
                          Step::WhereEq{"name", json::Value("n2")},
                          Step::Sort{{{"qty", true}}}};
  const AccessPlan plan = choose_access(db, steps);
  std::vector<StepAccess> got;
  for (const StepMark& mark : plan.marks) got.push_back(mark.access);
  EXPECT_EQ(got, (std::vector<StepAccess>{StepAccess::Own, StepAccess::Own, StepAccess::Answered, StepAccess::Own,
                                          StepAccess::IndexSort, StepAccess::Own, StepAccess::Own, StepAccess::Own}));
  EXPECT_EQ(plan.route(0)->access, CollectionAccess::Equality);
  EXPECT_FALSE(plan.members_only);
  EXPECT_EQ(plan.scan_collection, kItems);
}

// A LIKE takes the field's GIN store before its trigram signatures; a spatial step the grid; each
// only when it exists.
TEST_F(RouteChoiceTest, TextAndSpatialStepsTakeTheirStructures) {
  const StepList steps = {Step::Like{"name", "%n1%", false}, Step::StDWithin{1, 2, 3}};
  AccessPlan plan = choose_access(db, steps);
  EXPECT_EQ(plan.marks[0].access, StepAccess::Own);
  EXPECT_EQ(plan.marks[1].access, StepAccess::Own);

  const NodeId geo = db.put_node(
      "items/geo", R"({"_collection":"items","name":"alpha","geometry":{"type":"Point","coordinates":[2,1]}})");
  rebuild_spatial_grid(db);
  rebuild_trigram_signatures(db);
  plan = choose_access(db, steps);
  EXPECT_EQ(plan.marks[0].access, StepAccess::TextIndex);
  EXPECT_NE(plan.marks[0].signatures, nullptr);
  EXPECT_EQ(plan.marks[0].gin, nullptr);
  EXPECT_EQ(plan.marks[1].access, StepAccess::GridCells);
  EXPECT_NE(plan.marks[1].grid, nullptr);
  EXPECT_EQ(run_steps(db, StepList{Step::Like{"name", "%lph%", false}}), (std::vector<NodeId>{geo}));

  rebuild_gin_index(db, "name");
  plan = choose_access(db, steps);
  EXPECT_NE(plan.marks[0].gin, nullptr);
  EXPECT_EQ(plan.marks[0].signatures, nullptr);
  EXPECT_EQ(run_steps(db, StepList{Step::Like{"name", "%lph%", false}}), (std::vector<NodeId>{geo}));
}

// Descending, members the index does not list (an array value) come first, which only a walk to the
// index's end tells: the plan takes neither the ORDER BY walk nor index-ordered rows, and its Sort
// walks the whole index. Ascending, they come last, and the walk stands.
TEST_F(RouteChoiceTest, DescendingWalksNeedEveryMemberListed) {
  const NodeId array = db.put_node("items/a", R"({"_collection":"items","price":[1]})");
  const StepList desc = {Step::Collection{kItems}, Step::Sort{{{"price", false}}}, Step::Take{3}};
  const AccessPlan down = choose_access(db, desc);
  EXPECT_EQ(down.access, PipelineAccess::Steps);
  EXPECT_EQ(down.marks[1].access, StepAccess::IndexSort);
  EXPECT_FALSE(down.marks[1].lists_every_member);
  EXPECT_EQ(run_steps(db, desc, down), (std::vector<NodeId>{array, ids[9], ids[8]}));
  StepList rows = desc;
  rows.push_back(Step::Select{{"price"}});
  EXPECT_FALSE(choose_access(db, rows).index_rows.has_value());
  EXPECT_EQ(slugs(rows_of(db, rows)), (std::vector<std::string>{"items/a", "items/n9", "items/n8"}));

  const StepList asc = {Step::Collection{kItems}, Step::Sort{{{"price", true}}}, Step::Take{3}};
  EXPECT_EQ(choose_access(db, asc).access, PipelineAccess::OrderWalk);
  EXPECT_EQ(run_steps(db, asc), (std::vector<NodeId>{ids[0], ids[1], ids[2]}));

  db.remove_node("items/a");
  const AccessPlan listed = choose_access(db, desc);
  EXPECT_EQ(listed.access, PipelineAccess::OrderWalk);
  EXPECT_TRUE(listed.marks[1].lists_every_member);
  EXPECT_TRUE(choose_access(db, rows).index_rows.has_value());
  EXPECT_EQ(run_steps(db, desc, listed), (std::vector<NodeId>{ids[9], ids[8], ids[7]}));
}

TEST_F(RouteChoiceTest, WholePipelineRoutes) {
  const AccessPlan walk =
      choose_access(db, StepList{Step::Collection{kItems}, Step::Sort{{{"price", false}}}, Step::Take{3}});
  EXPECT_EQ(walk.access, PipelineAccess::OrderWalk);
  EXPECT_TRUE(walk.walk.descending);
  EXPECT_EQ(walk.walk.limit, 3u);
  // Should the walk come out short, the Collection step lists its members and the Sort walks the index.
  EXPECT_EQ(walk.route(0)->access, CollectionAccess::Members);
  EXPECT_EQ(walk.marks[1].access, StepAccess::IndexSort);

  const AccessPlan prefix =
      choose_access(db, StepList{Step::Collection{kItems}, Step::WhereEq{"unindexed", json::Value(1)}, Step::Take{3}});
  EXPECT_EQ(prefix.access, PipelineAccess::PrefixScan);
  EXPECT_EQ(prefix.prefix_tests, 2u);
  // An indexed field is answered from the index instead.
  EXPECT_EQ(
      choose_access(db, StepList{Step::Collection{kItems}, Step::WhereEq{"qty", json::Value(1)}, Step::Take{3}}).access,
      PipelineAccess::Steps);
}

}  // namespace
}  // namespace varnoke
