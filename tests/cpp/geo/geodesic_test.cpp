#include "geo/geodesic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace varnoke {
namespace {

json::Value js(const std::string& text) { return json::parse(text); }

// Reference distances: GeographicLib (Karney) on WGS-84.
TEST(GeoVincenty, MatchesReferenceGeodesics) {
  struct Case {
    double lat1, lon1, lat2, lon2, metres;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 1, 111319.49079327357},
      {0, 0, 0, -1, 111319.49079327357},
      {0, 0, 1, 0, 110574.38855779878},
      {0, 0, 0, 90, 10018754.171394622},  // along the equator
      {90, 0, -90, 0, 20003931.458625447},
      {48.8566, 2.3522, 51.5074, -0.1278, 343923.1200909893},
      {-33.8688, 151.2093, 40.7128, -74.006, 15988007.484810652},
      {-37.95103341666667, 144.42486788888888, -37.65282113888889, 143.92649552777777, 54972.27113920079},
      {10, -170, -5, 175, 2349129.043408258},  // across the antimeridian
      {0.5, 0, -0.5, 179, 19926190.52142221},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(vincenty_distance(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, 1e-3)
        << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
  }
}

TEST(GeoVincenty, CoincidentAndNearlyAntipodal) {
  EXPECT_EQ(vincenty_distance(0, 0, 0, 0), 0.0);
  EXPECT_EQ(vincenty_distance(10, 10, 10, 10), 0.0);
  // Never settles: the value of the last pass, finite and short of the true 20003.93 km.
  const double antipodal = vincenty_distance(0, 0, 0, 180);
  EXPECT_TRUE(std::isfinite(antipodal));
  EXPECT_GT(antipodal, 19.8e6);
  EXPECT_LT(antipodal, 20.0e6);
}

// Reference distances from a point to the nearest point of a geodesic segment on WGS-84: the best
// of points sampled along the segment by length, narrowed by golden section (Vincenty's inverse
// and direct formulas).
TEST(GeoDistance, SegmentDistanceIsToTheNearestPointOfTheGeodesic) {
  struct Case {
    LatLon a, b, p;
    double metres;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {0, 2}, {0.001, 1}, 110.57427582186189},           // beside the middle, 111 km from either end
      {{0, 0}, {1, 0}, {0.5, -1}, 111315.28003158959},            // beside a meridian
      {{0, 0}, {1, 0}, {-0.5, -1}, 124291.53525432052},           // behind its start: the end
      {{0, 179.5}, {0, -179.5}, {0.01, 180}, 1105.742758330299},  // across the antimeridian
      {{10, 170}, {-5, -175}, {3, 179}, 152068.91216247116},      // across it, obliquely
      {{60, 0}, {60, 90}, {70, 45}, 245229.9893161539},           // bulging toward the pole
      {{-33.87, 151.21}, {-37.81, 144.96}, {-35.28, 149.13}, 1618.9450860926772},
      {{48.8566, 2.3522}, {51.5074, -0.1278}, {50.0, 1.0}, 19805.77957337612},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(segment_distance(c.a, c.b, c.p.lat, c.p.lon), c.metres, 1e-3) << c.p.lat << "," << c.p.lon;
    EXPECT_NEAR(segment_distance(c.b, c.a, c.p.lat, c.p.lon), c.metres, 1e-3) << "reversed";
  }
  EXPECT_EQ(segment_distance({1, 2}, {1, 2}, 3, 4), vincenty_distance(1, 2, 3, 4));
}

GeometryParts parts_of(const char* geometry) { return geometry_parts(json::parse(geometry)); }

TEST(GeoDistance, EachPartIsMeasuredToItsNearestPoint) {
  // A point as ever, to the bit; a line to the foot of the point on it.
  EXPECT_EQ(parts_distance(parts_of(R"({"type":"Point","coordinates":[0.5,0.1]})"), 0, 0),
            vincenty_distance(0.1, 0.5, 0, 0));
  const GeometryParts line = parts_of(R"({"type":"LineString","coordinates":[[0,0],[1,0]]})");
  EXPECT_NEAR(*parts_distance(line, 0.1, 0.5), vincenty_distance(0.1, 0.5, 0, 0.5), 1e-3);
  const GeometryParts points = parts_of(R"({"type":"MultiPoint","coordinates":[[0,0],[2,0]]})");
  EXPECT_EQ(parts_distance(points, 0, 1.9), vincenty_distance(0, 2, 0, 1.9));
  EXPECT_EQ(parts_distance(parts_of(R"({"type":"LineString","coordinates":[]})"), 0, 0), std::nullopt);
  EXPECT_EQ(parts_distance(GeometryParts{}, 0, 0), std::nullopt);
  // A line of one position is that point.
  EXPECT_EQ(parts_distance(parts_of(R"({"type":"LineString","coordinates":[[3,4]]})"), 1, 2),
            vincenty_distance(4, 3, 1, 2));
}

const Ring kUnitSquare = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};

TEST(GeoDistance, PointToPolygons) {
  const GeometryParts square{{}, {}, {Shape{kUnitSquare}}};
  EXPECT_EQ(parts_distance(square, 0.5, 0.5), 0.0);
  EXPECT_NEAR(*parts_distance(square, 0.5, -1), 111315.28003158959, 1e-3);  // beside the edge on longitude 0
  EXPECT_NEAR(*parts_distance(square, -0.5, -1), vincenty_distance(0, 0, -0.5, -1), 1e-6);  // behind its start
  EXPECT_TRUE(shapes_within_distance(square.shapes, 0.5, -1, 111316));
  EXPECT_FALSE(shapes_within_distance(square.shapes, 0.5, -1, 111315));
  EXPECT_FALSE(shapes_within_distance({}, 0.5, 0.5, 1e300));
}

TEST(GeoDistance, PointInAHoleIsMeasuredToTheHoleEdge) {
  // The square 0..4 with the hole 1..3 (latitude, longitude).
  const std::vector<Shape> holed = {
      {{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {{1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}}}};
  const GeometryParts parts{{}, {}, holed};
  EXPECT_EQ(parts_distance(parts, 0.5, 2), 0.0);
  // In the hole: the distance to the nearest hole edge, about a degree.
  const double in_hole = *parts_distance(parts, 2, 2);
  EXPECT_EQ(in_hole, *parts_distance(GeometryParts{{}, {}, {Shape{{}, holed[0][1]}}}, 2, 2));
  EXPECT_GT(in_hole, 110000);
  EXPECT_LT(in_hole, 111400);
  EXPECT_EQ(parts_distance(parts, 5, 2), parts_distance(GeometryParts{{}, {}, {Shape{holed[0][0]}}}, 5, 2));
}

TEST(GeoDistance, OpenRingIsMeasuredClosed) {
  const GeometryParts closed{{}, {}, {Shape{kUnitSquare}}};
  const GeometryParts open{{}, {}, {Shape{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}}};
  EXPECT_EQ(parts_distance(open, 0.5, 0.5), 0.0);
  // Beside the latitude-0 edge, the open ring's last-to-first one.
  EXPECT_NEAR(*parts_distance(closed, -0.5, 0.5), 55287.9, 5.0);
  EXPECT_EQ(parts_distance(open, -0.5, 0.5), parts_distance(closed, -0.5, 0.5));
}

TEST(GeoDistance, PartsAreNearOneByOne) {
  // Two points, two lines, two squares a degree apart along the equator: the space between the
  // parts is far from each of them.
  const GeometryParts points = parts_of(R"({"type":"MultiPoint","coordinates":[[0,0],[2,0]]})");
  EXPECT_FALSE(parts_within_distance(points, 0, 1, 1000)) << "the centroid of the points";
  EXPECT_TRUE(parts_within_distance(points, 0, 2.001, 1000));
  const GeometryParts lines = parts_of(R"({"type":"MultiLineString","coordinates":[[[0,0],[0.2,0]],[[1.8,0],[2,0]]]})");
  EXPECT_FALSE(parts_within_distance(lines, 0, 1, 1000));
  EXPECT_TRUE(parts_within_distance(lines, 0.005, 0.1, 1000)) << "beside a line, 11 km from its ends";
  EXPECT_FALSE(parts_within_distance(lines, 0.005, 0.1, 500));
  const GeometryParts squares = parts_of(
      R"({"type":"MultiPolygon","coordinates":[[[[0,0],[0.2,0],[0.2,0.2],[0,0.2]]],[[[1.8,0],[2,0],[2,0.2],[1.8,0.2]]]]})");
  EXPECT_FALSE(parts_within_distance(squares, 0.1, 1, 1000));
  EXPECT_TRUE(parts_within_distance(squares, 0.1, 0.205, 1000)) << "beside the open ring's closing edge";
  EXPECT_FALSE(parts_within_distance(GeometryParts{}, 0, 0, 1e300));
  // Within a radius exactly when the distance is at most it.
  for (const GeometryParts* parts : {&points, &lines, &squares}) {
    for (const LatLon p : {LatLon{0.005, 0.1}, LatLon{0.3, 1.9}, LatLon{-1, 5}}) {
      const double d = *parts_distance(*parts, p.lat, p.lon);
      EXPECT_TRUE(parts_within_distance(*parts, p.lat, p.lon, d));
      EXPECT_FALSE(parts_within_distance(*parts, p.lat, p.lon, std::nextafter(d, -1.0)));
    }
  }
}

// The query square (latitude, longitude) 0..1, given open.
const Ring kQuery = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};

TEST(GeoPredicates, ContainsPoint) {
  const auto holed =
      js(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[2,1],[2,2],[1,2],[1,1]]]}})");
  EXPECT_TRUE(geometry_contains_point(holed, 3, 3));
  EXPECT_FALSE(geometry_contains_point(holed, 1.5, 1.5));  // in the hole
  EXPECT_FALSE(geometry_contains_point(holed, 5, 1));
  // A hole of one polygon of a MultiPolygon leaves the point to the others.
  const auto multi = js(R"({"g":{"type":"MultiPolygon","coordinates":[)"
                        R"([[[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[2,1],[2,2],[1,2],[1,1]]],)"
                        R"([[[1.2,1.2],[1.8,1.2],[1.8,1.8],[1.2,1.8],[1.2,1.2]]]]}})");
  EXPECT_TRUE(geometry_contains_point(multi, 1.5, 1.5));
  EXPECT_FALSE(geometry_contains_point(multi, 1.1, 1.1));
  EXPECT_TRUE(geometry_contains_point(multi, 3, 3));
  EXPECT_FALSE(geometry_contains_point(js(R"({"g":{"type":"Point","coordinates":[1,1]}})"), 1, 1));
  EXPECT_FALSE(geometry_contains_point(js("{}"), 0, 0));
}

TEST(GeoPredicates, WithinAndContainsPolygon) {
  const auto small = js(R"({"g":{"type":"Polygon","coordinates":[[[0.2,0.2],[0.2,0.8],[0.8,0.8],[0.2,0.2]]]}})");
  const auto big = js(R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,-5]]]}})");
  EXPECT_TRUE(geometry_within_polygon(small, kQuery));
  EXPECT_FALSE(geometry_within_polygon(big, kQuery));
  EXPECT_FALSE(geometry_within_polygon(small, Ring{{0, 0}, {1, 1}}));
  EXPECT_FALSE(geometry_within_polygon(js("{}"), kQuery));

  EXPECT_TRUE(geometry_contains_polygon(big, kQuery));
  EXPECT_FALSE(geometry_contains_polygon(small, kQuery));
  EXPECT_FALSE(geometry_contains_polygon(big, Ring{}));
  EXPECT_FALSE(geometry_contains_polygon(big, Ring{{0, 0}, {9, 9}}));
  // Two polygons sharing an edge across the square each hold a part of it and together the whole;
  // a strip between them leaves it out.
  const auto pair = js(
      R"({"g":{"type":"MultiPolygon","coordinates":[[[[-1,-1],[0.5,-1],[0.5,2],[-1,2]]],[[[0.5,-1],[2,-1],[2,2],[0.5,2]]]]}})");
  EXPECT_TRUE(geometry_contains_polygon(pair, kQuery));
  const auto apart = js(
      R"({"g":{"type":"MultiPolygon","coordinates":[[[[-1,-1],[0.5,-1],[0.5,2],[-1,2]]],[[[0.6,-1],[2,-1],[2,2],[0.6,2]]]]}})");
  EXPECT_FALSE(geometry_contains_polygon(apart, kQuery));
  const auto holed = js(R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,-5]],)"
                        R"([[0.5,0.5],[3,0.5],[3,3],[0.5,3],[0.5,0.5]]]}})");
  EXPECT_FALSE(geometry_contains_polygon(holed, kQuery)) << "the corner (1, 1) lies in the hole";
  const auto ring_around = js(R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,-5]],)"
                              R"([[0.4,0.4],[0.6,0.4],[0.6,0.6],[0.4,0.6],[0.4,0.4]]]}})");
  EXPECT_FALSE(geometry_contains_polygon(ring_around, kQuery)) << "the hole lies inside the square";
  EXPECT_TRUE(geometry_within_polygon(ring_around, Ring{{-6, -6}, {-6, 6}, {6, 6}, {6, -6}}));
  // A chord from edge to edge lies within; a line of which one part lies outside does not.
  const auto chord = js(R"({"g":{"type":"LineString","coordinates":[[0,0.5],[1,0.5]]}})");
  EXPECT_TRUE(geometry_within_polygon(chord, kQuery)) << "ends on the boundary";
  const auto out_and_back =
      js(R"({"g":{"type":"MultiLineString","coordinates":[[[0.5,0.5],[0.6,0.6]],[[2,2],[3,3]]]}})");
  EXPECT_FALSE(geometry_within_polygon(out_and_back, kQuery));
}

TEST(GeoPredicates, IntersectsPolygon) {
  struct Case {
    std::string payload;
    bool intersects;
  };
  const std::vector<Case> cases = {
      {R"({"g":{"type":"Point","coordinates":[0.5,0.5]}})", true},
      {R"({"g":{"type":"Point","coordinates":[2,2]}})", false},
      // Crosses the square with both vertices outside.
      {R"({"g":{"type":"LineString","coordinates":[[-1,0.5],[2,0.5]]}})", true},
      // Touches a corner only.
      {R"({"g":{"type":"LineString","coordinates":[[1,1],[2,2]]}})", true},
      {R"({"g":{"type":"LineString","coordinates":[[2,0],[2,2],[3,3]]}})", false},
      // Surrounds the square: no vertex inside it, no edge crossing, but a query point inside.
      {R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,-5]]]}})", true},
      {R"({"g":{"type":"Polygon","coordinates":[[[3,3],[4,3],[4,4],[3,3]]]}})", false},
      // Surrounds the square with a hole around it: the square lies in the hole.
      {R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,-5]],)"
       R"([[-2,-2],[2,-2],[2,2],[-2,2],[-2,-2]]]}})",
       false},
      // Parts apart: the segment from one part's last position to the next one's first crosses
      // the square, as does the one from an outer ring to its hole.
      {R"({"g":{"type":"MultiPoint","coordinates":[[-1,0.5],[2,0.5]]}})", false},
      {R"({"g":{"type":"MultiLineString","coordinates":[[[-2,0.5],[-1,0.5]],[[2,0.5],[3,0.5]]]}})", false},
      {R"({"g":{"type":"MultiPolygon","coordinates":[[[[-2,0],[-1,0],[-1,1],[-2,1],[-2,0.5]]],)"
       R"([[[2,0.5],[3,0],[3,1],[2,0.5]]]]}})",
       false},
      {R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,0.5]],)"
       R"([[2,0.5],[2,-2],[-2,-2],[-2,2],[2,2],[2,0.5]]]}})",
       false},
      // Touching: a part's corner on the square's edge; a lone point on the edge on longitude 1,
      // where the even-odd rule leaves it outside; an open ring whose closing edge passes through
      // two corners of the square.
      {R"({"g":{"type":"MultiPolygon","coordinates":[[[[5,5],[6,5],[6,6],[5,5]]],[[[1,0.5],[2,0],[2,1],[1,0.5]]]]}})",
       true},
      {R"({"g":{"type":"Point","coordinates":[1,0.5]}})", true},
      {R"({"g":{"type":"Polygon","coordinates":[[[0,-0.5],[-1,-0.5],[-1,1.5],[0,1.5]]]}})", true},
      {R"({"g":{"type":"LineString","coordinates":[]}})", false},
      {R"({"g":"none"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geometry_intersects_polygon(js(c.payload), kQuery), c.intersects) << c.payload;
  }
}

TEST(GeoPredicates, IntersectsThroughImpliedClosingEdge) {
  // The same square given so that its implied closing edge is the one on longitude 1, where the
  // even-odd test counts boundary points as outside.
  const Ring query = {{1, 1}, {1, 0}, {0, 0}, {0, 1}};
  const auto touching = js(R"({"g":{"type":"LineString","coordinates":[[2,0.5],[1,0.5]]}})");
  EXPECT_TRUE(geometry_intersects_polygon(touching, query));
  const Ring closed = {{1, 1}, {1, 0}, {0, 0}, {0, 1}, {1, 1}};
  EXPECT_TRUE(geometry_intersects_polygon(touching, closed));
}

}  // namespace
}  // namespace varnoke
