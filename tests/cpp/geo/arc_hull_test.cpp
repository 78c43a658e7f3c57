#include "geo/arc_hull.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "geo/geodesic.h"

namespace varnoke {
namespace {

SpatialMeta box(double lat0, double lon0, double lat1, double lon1) {
  return SpatialMeta{(lat0 + lat1) / 2, (lon0 + lon1) / 2, lat0, lon0, lat1, lon1};
}

TEST(ArcHull, WidensTowardThePolesAndOverEveryLongitudeFromHalfATurn) {
  const ArcHull small = arc_hull(box(40, 10, 41, 11));
  EXPECT_GT(small.max_lat, 41);
  EXPECT_LT(small.max_lat, 41.01);
  EXPECT_EQ(small.min_lat, 40);  // no bulge toward the equator
  const ArcHull south = arc_hull(box(-60, 0, -50, 90));
  EXPECT_LT(south.min_lat, -60);
  EXPECT_EQ(south.max_lat, -50);
  const ArcHull round = arc_hull(box(10, -170, 20, 170));
  EXPECT_TRUE(round.every_lon);
  EXPECT_EQ(round.max_lat, 90);
  EXPECT_EQ(round.min_lat, 10);
}

TEST(ArcHull, LongitudesCompareModuloATurn) {
  EXPECT_TRUE(lon_inside(180, 170, 190));
  EXPECT_TRUE(lon_inside(-175, 170, 190));
  EXPECT_TRUE(lon_inside(545, 170, 190));
  EXPECT_FALSE(lon_inside(0, 170, 190));
  EXPECT_TRUE(lon_inside(0, -1e8, 1e8));
  EXPECT_TRUE(lon_spans_meet(-180, -175, 170, 15));  // over the antimeridian
  EXPECT_TRUE(lon_spans_meet(530, 531, 170, 1));     // a turn further on
  EXPECT_TRUE(lon_spans_meet(100, 175, 170, 1));
  EXPECT_FALSE(lon_spans_meet(-170, -160, 170, 15));
  EXPECT_FALSE(lon_spans_meet(std::nan(""), 0, 0, 10));
}

// Whatever the edge, the box of its ends and the point: no distance to the geodesic between its
// ends on WGS-84 comes below the bound.
TEST(ArcHull, AngleIsALowerBoundOnTheDistanceToEveryArc) {
  // A geodesic tops out poleward of a great circle between the same ends (by 1 km and 58 km here):
  // points 300 m beyond its top.
  struct Top {
    LatLon a, b, beyond;
  };
  for (const Top& t :
       {Top{{60, 0}, {60, 90}, {67.80425844541799, 45}}, Top{{10, -170}, {10, 0}, {64.22601975952156, -85}}}) {
    const SpatialMeta m = box(t.a.lat, t.a.lon, t.b.lat, t.b.lon);
    const double measured = segment_distance(t.a, t.b, t.beyond.lat, t.beyond.lon);
    EXPECT_NEAR(measured, 300, 1);
    EXPECT_LE(kShortestRadius * angle_to_hull(arc_hull(m), t.beyond.lat, t.beyond.lon), measured);
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat_of(-89.9, 89.9);
  std::uniform_real_distribution<double> lon_of(-180, 180);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int round = 0; round < 3000; ++round) {
    // Edges near each other and near the poles as well as anywhere.
    const double spread = round % 3 == 0 ? 180 : (round % 3 == 1 ? 5 : 40);
    const LatLon a{lat_of(rng), lon_of(rng)};
    const LatLon b{std::clamp(a.lat + (unit(rng) - 0.5) * spread, -89.9, 89.9), a.lon + (unit(rng) - 0.5) * 2 * spread};
    const double lat = std::clamp(a.lat + (unit(rng) - 0.5) * spread, -90.0, 90.0);
    const double lon = a.lon + (unit(rng) - 0.5) * 2 * spread;
    const SpatialMeta m =
        box(std::min(a.lat, b.lat), std::min(a.lon, b.lon), std::max(a.lat, b.lat), std::max(a.lon, b.lon));
    const double measured = segment_distance(a, b, lat, lon);
    const double bound = kShortestRadius * angle_to_hull(arc_hull(m), lat, lon);
    ASSERT_LE(bound, measured * (1 + 1e-9) + 1e-6)
        << a.lat << "," << a.lon << " " << b.lat << "," << b.lon << " / " << lat << "," << lon;
    ASSERT_LE(bound, vincenty_distance(lat, lon, a.lat, a.lon) * (1 + 1e-9) + 1e-6);
  }
}

}  // namespace
}  // namespace varnoke
