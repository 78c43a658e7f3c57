// The spatial steps with and without the grid: where they start, what they keep, the nearest-first
// shortcut, the grid's upkeep on writes and the timing lines.
#include "exec/spatial_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/spatial_index.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"
#include "geo/grid.h"
#include "plan/step.h"

namespace varnoke {
namespace {

using namespace exec_testing;

// Runs spatial filters, measures and nearest-first ordering over small GeoJSON shapes whose
// answers can be worked out by hand. The two builders here take latitude first and write longitude
// first, as GeoJSON positions require; the steps themselves take latitude first. The parameterized
// fixture repeats its tests with and without a grid, and both runs must meet the same
// expectations. The later tests build their own databases to compare answers before and after the
// grid exists, to follow it through writes, and to read the timing lines on stderr.
std::string point_member(double lat, double lon) {
  return R"("geometry":{"type":"Point","coordinates":[)" + std::to_string(lon) + "," + std::to_string(lat) + "]}";
}
// With a positive side, (lat, lon) is the south-west corner. The ring repeats its first position
// at the end, because a GeoJSON polygon ring must be closed.
std::string square_member(double lat, double lon, double side) {
  const auto pos = [](double a, double b) { return "[" + std::to_string(b) + "," + std::to_string(a) + "]"; };
  return R"("geometry":{"type":"Polygon","coordinates":[[)" + pos(lat, lon) + "," + pos(lat, lon + side) + "," +
         pos(lat + side, lon + side) + "," + pos(lat + side, lon) + "," + pos(lat, lon) + "]]}";
}

// The parameter says whether SetUp builds the grid.
class SpatialStepsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    near = put(db, "places", "near", point_member(10, 20) + R"(,"n":1)");
    far = put(db, "places", "far", point_member(11, 20) + R"(,"n":2)");
    // The square spans latitude 9.5 to 10.5 and longitude 19.5 to 20.5, so it contains near but
    // not far, which lies at latitude 11.
    field = put(db, "places", "field", square_member(9.5, 19.5, 1) + R"(,"n":3)");
    other = put(db, "pets", "rex", point_member(10, 20));
    if (GetParam()) rebuild_spatial_grid(db);
  }

  // Sorts the result, since these tests check which nodes are kept and not the order in which a
  // scan or the grid delivers them.
  std::vector<NodeId> run(StepList steps) {
    std::vector<NodeId> ids = run_steps(db, steps);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<NodeId> sorted(std::vector<NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Database db;
  NodeId near = 0, far = 0, field = 0, other = 0;
};

TEST_P(SpatialStepsTest, FiltersStartAPipelineFromEveryNodeOrFilterTheSet) {
  const Step within_1km = Step::StDWithin{10, 20, 1000};
  EXPECT_EQ(run({within_1km}), sorted({near, field, other}));  // the point is inside the square
  EXPECT_EQ(run({Step::Collection{coll("places")}, within_1km}), sorted({near, field}));
  // The points stored at exactly this position do not count as containing it; only the polygon
  // does.
  EXPECT_EQ(run({Step::StContainsPoint{10, 20}}), sorted({field}));
  // Vertices are latitude, longitude pairs, and the ring is left open here, unlike in the stored
  // GeoJSON.
  const Polygon box = {{9, 19}, {9, 21}, {12, 21}, {12, 19}};
  EXPECT_EQ(run({Step::StWithin{box}}), sorted({near, far, field, other}));
  EXPECT_EQ(run({Step::StContains{{{10, 20}, {10.1, 20.1}, {10, 20.1}}}}), sorted({field}));
  // This strip crosses the square's northern edge at latitude 10.5. All four of its own corners
  // lie outside the square, so a test of those corners alone would miss the overlap.
  EXPECT_EQ(run({Step::StIntersects{{{10.4, 19}, {10.6, 19}, {10.6, 21}, {10.4, 21}}}}), sorted({field}));
}

// A spatial step that meets an empty set after the pipeline started keeps it empty: it must not
// bring in candidates of other collections.
TEST_P(SpatialStepsTest, AnEmptiedSetStaysEmpty) {
  const Step places = Step::Collection{coll("places")};
  // The stored n values run from 1 to 3, so this filter empties the set.
  const Step none = Step::WhereGt{"n", 100};
  const Polygon box = {{9, 19}, {9, 21}, {12, 21}, {12, 19}};
  // Most of these would match something if they started again from every node, which is what makes
  // an empty result telling.
  const std::vector<Step> spatial = {
      Step::StDWithin{10, 20, 1000},  Step::StContainsPoint{10, 20},    Step::StWithin{box},
      Step::StContains{box},          Step::StIntersects{box},          Step::StDistance{"geometry", 10, 20, 1e6},
      Step::StLength{"geometry", -1}, Step::StPerimeter{"geometry", 0}, Step::StArea{"geometry", 0},
  };
  for (const Step& step : spatial) {
    EXPECT_TRUE(run_steps(db, StepList{places, none, step}).empty()) << step_name(step);
    // Here the pipeline starts with a spatial step that finds nothing within a metre. That still
    // counts as started, so the second step must not begin afresh.
    EXPECT_TRUE(run_steps(db, StepList{Step::StDWithin{-50, -50, 1}, step}).empty()) << step_name(step);
  }
}

TEST_P(SpatialStepsTest, MeasuresReadTheNamedMember) {
  const Step places = Step::Collection{coll("places")};
  // The square holds the point: 0 from it, as ST_DWITHIN measures it.
  EXPECT_EQ(run({places, Step::StDistance{"geometry", 10, 20, 1}}), sorted({near, field}));
  EXPECT_TRUE(run({places, Step::StDistance{"geometry", 10, 20, 0}}).empty());  // strict
  // 5.5 km beside the square's northern edge, 55 km from its corners.
  EXPECT_EQ(run({places, Step::StDistance{"geometry", 10.55, 20, 6000}}), sorted({field}));
  EXPECT_EQ(run({places, Step::StLength{"geometry", -1}}),
            sorted({near, far, field}));  // points and polygons measure 0
  // The sides are roughly 110 km each, about 441 km in all, between the two limits tried here.
  EXPECT_EQ(run({places, Step::StPerimeter{"geometry", 400000}}), sorted({field}));
  EXPECT_TRUE(run({places, Step::StPerimeter{"geometry", 500000}}).empty());
  // The area is about 1.22e10 square metres, so the limits 1.2e10 and 1.3e10 bracket it closely.
  EXPECT_EQ(run({places, Step::StArea{"geometry", 1.2e10}}), sorted({field}));
  EXPECT_TRUE(run({places, Step::StArea{"geometry", 1.3e10}}).empty());
  // A node without the named member is dropped; its geometry member is not used instead.
  EXPECT_TRUE(run({places, Step::StArea{"other", 0}}).empty());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutGrid, SpatialStepsTest, ::testing::Bool());

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(SpatialNearestFirst, AnswersOrderByDistanceWithLimitFromTheGrid) {
  Database db;
  std::vector<NodeId> points;
  // The points lie 0.01 degrees of latitude apart, so points[20] sits on the target at 0.2 and
  // points[19] and points[21] are about equally far from it.
  for (int i = 0; i < 40; ++i) points.push_back(put(db, "p", "n" + std::to_string(i), point_member(0.01 * i, 0)));
  put(db, "q", "closest", point_member(0.2, 0));  // another collection, nearest of all
  const StepList steps = {Step::Collection{coll("p")},
                          Step::SortByExpr{ScoreExpr::StDistance{"geometry", 0.2, 0}, true}, Step::Take{3}};
  // This must run before the grid is built, or there would be no separate answer to compare with.
  const std::vector<NodeId> sorted_nearest = run_steps(db, steps);  // no grid: the sort step answers
  rebuild_spatial_grid(db);
  const std::vector<NodeId> nearest = run_steps(db, steps);
  ASSERT_EQ(nearest.size(), 3u);
  EXPECT_EQ(nearest[0], points[20]);
  // Compared as a set, because the order of two nearly equal distances is not what is tested.
  EXPECT_EQ(sorted({nearest[1], nearest[2]}), sorted({points[19], points[21]}));
  EXPECT_EQ(sorted(sorted_nearest), sorted(nearest));
  // More than the collection holds: all of it.
  const StepList all = {Step::Collection{coll("q")}, Step::SortByExpr{ScoreExpr::StDistance{"geometry", 5, 5}, true},
                        Step::Take{10}};
  EXPECT_EQ(run_steps(db, all).size(), 1u);
  // A descending order is not nearest first: the shortcut leaves it to the sort step.
  const StepList descending = {Step::Collection{coll("p")},
                               Step::SortByExpr{ScoreExpr::StDistance{"geometry", 0.2, 0}, false}, Step::Take{3}};
  // points[0] is 0.2 degrees away; points[39] and points[1] are both about 0.19 away, yet the
  // expected list also fixes their order.
  EXPECT_EQ(run_steps(db, descending), (std::vector<NodeId>{points[0], points[39], points[1]}));
}

// The grid follows puts and removals; a moved polygon is tested from its new rings.
TEST(SpatialGridUpkeepOnWrites, MovedAndRemovedNodesLeaveTheirOldCells) {
  Database db;
  put(db, "c", "a", square_member(0, 0, 1));
  // The grid is built only once, so the answers after the later put and removal depend on its
  // upkeep.
  rebuild_spatial_grid(db);
  const NodeId a = seahash("c/a");
  ASSERT_TRUE(spatial_grid(db)->cached_rings(a));
  EXPECT_EQ(run_steps(db, StepList{Step::StContainsPoint{0.5, 0.5}}), (std::vector<NodeId>{a}));
  // The same slug keeps the same id, so this replaces the square at 0 to 1 degrees with one at 5
  // to 6.
  put(db, "c", "a", square_member(5, 5, 1));
  EXPECT_TRUE(run_steps(db, StepList{Step::StContainsPoint{0.5, 0.5}}).empty());
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("c")}, Step::StContainsPoint{5.5, 5.5}}),
            (std::vector<NodeId>{a}));
  db.apply_remove("c/a");
  EXPECT_TRUE(run_steps(db, StepList{Step::StContainsPoint{5.5, 5.5}}).empty());
  // An empty answer alone could hide an entry left behind, so the count is checked too.
  EXPECT_EQ(spatial_grid(db)->entry_count(), 0u);
}

TEST(SpatialTiming, OneLinePerContainmentStepWhileVrDebugIsSet) {
  Database db;
  put(db, "c", "a", square_member(0, 0, 1));
  rebuild_spatial_grid(db);
  // Returns only what the pipeline writes to stderr while it runs.
  const auto lines = [&](const StepList& steps) {
    ::testing::internal::CaptureStderr();
    run_steps(db, steps);
    return ::testing::internal::GetCapturedStderr();
  };
  ::unsetenv("VR_DEBUG");
  EXPECT_EQ(lines({Step::StContainsPoint{0.5, 0.5}}), "");
  ::setenv("VR_DEBUG", "", 1);
  const std::string starter = lines({Step::StContainsPoint{0.5, 0.5}});
  // Finding the text at position 0 is a starts-with test; the rest of the line is left unchecked.
  // VR_DEBUG is set to an empty string here, so its presence is enough to turn the lines on.
  EXPECT_EQ(starter.rfind("[VR_DEBUG] StContains STARTER n_in=0 grid_cands=1 out=1 ", 0), 0u) << starter;
  const std::string filter = lines({Step::Collection{coll("c")}, Step::StContainsPoint{5, 5}});
  EXPECT_EQ(filter.rfind("[VR_DEBUG] StContains FILTER n_in=1 cached_rings=1/1 out=0 ", 0), 0u) << filter;
  ::unsetenv("VR_DEBUG");
}

TEST(SpatialTiming, ElapsedTimeInTheLargestWholeUnit) {
  EXPECT_EQ(format_elapsed(730), "730ns");
  // The two escaped bytes are the micro sign in UTF-8. Fractions keep up to three digits here, and
  // trailing zeros are dropped, as in 1.5ms.
  EXPECT_EQ(format_elapsed(12203), "12.203\xC2\xB5s");
  EXPECT_EQ(format_elapsed(1500000), "1.5ms");
  EXPECT_EQ(format_elapsed(2000000000), "2s");
  EXPECT_EQ(format_elapsed(0), "0ns");
}

}  // namespace
}  // namespace varnoke
