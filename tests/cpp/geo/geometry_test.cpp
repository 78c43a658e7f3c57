/*
 * Pins down how GeoJSON text is reduced to vertices, rings, separate parts and a centroid with its
 * bounding box, and how that summary is read from and written to JSON. The tests parse literal
 * text and compare exact results, so both the order of the points and the last bit of each double
 * count. GeoJSON writes longitude first while LatLon holds latitude first, so expected points look
 * swapped beside their input. Unusable geometry is expected to give an empty result, whereas
 * malformed metadata has to throw.
 */
#include "geo/geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace varnoke {
namespace {

using Points = std::vector<LatLon>;

json::Value js(const std::string& text) { return json::parse(text); }

struct VertexCase {
  std::string geometry;
  Points vertices;
};

TEST(GeoGeometry, VerticesTable) {
  // A bad position is dropped alone and its neighbours stay: of the four in the first LineString,
  // [1] is too short and [11,"x"] is not numeric, leaving (20, 10) and (22, 12). A third
  // coordinate is ignored, and the type name is matched by case, so "point" yields nothing.
  const std::vector<VertexCase> cases = {
      {R"({"type":"Point","coordinates":[10,20]})", {{20, 10}}},
      {R"({"type":"Point","coordinates":[10,20,5]})", {{20, 10}}},
      {R"({"type":"Point","coordinates":[10.5,-20.25]})", {{-20.25, 10.5}}},
      {R"({"type":"Point","coordinates":[10]})", {}},
      {R"({"type":"Point","coordinates":[10,"a"]})", {}},
      {R"({"type":"LineString","coordinates":[[10,20],[1],[11,"x"],[12,22]]})", {{20, 10}, {22, 12}}},
      {R"({"type":"MultiPoint","coordinates":[[1,2],5,[3,4]]})", {{2, 1}, {4, 3}}},
      {R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],"x",[[5,6]]]})", {{2, 1}, {4, 3}, {6, 5}}},
      // Holes are vertices too.
      {R"({"type":"Polygon","coordinates":[[[0,0],[0,4],[4,0],[0,0]],[[1,1],[1,2],[2,1],[1,1]]]})",
       {{0, 0}, {4, 0}, {0, 4}, {0, 0}, {1, 1}, {2, 1}, {1, 2}, {1, 1}}},
      {R"({"type":"MultiPolygon","coordinates":[[],[[[1,2],[3,4]],[[5,6]]],7]})", {{2, 1}, {4, 3}, {6, 5}}},
      {R"({"type":"point","coordinates":[1,2]})", {}},
      {R"({"type":"GeometryCollection","geometries":[]})", {}},
      {R"({"type":7,"coordinates":[1,2]})", {}},
      {R"({"type":"LineString"})", {}},
      {R"({"type":"LineString","coordinates":{"a":1}})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geometry_vertices(js(c.geometry)), c.vertices) << c.geometry;
  }
}

TEST(GeoGeometry, PolygonRingsAreOuterOnly) {
  const Points square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
  EXPECT_EQ(geometry_polygons(js(R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]})")),
            std::vector<Ring>{square});
  EXPECT_EQ(
      geometry_polygons(
          js(R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]],[[0.2,0.2],[0.3,0.2],[0.2,0.3]]]})")),
      std::vector<Ring>{square});
  // Position in the input decides what an odd entry leaves behind. The empty polygon and "x" add
  // nothing, but [5] is a polygon whose outer ring is not an array and adds an empty ring, so the
  // result has two rings.
  EXPECT_EQ(geometry_polygons(js(R"({"type":"MultiPolygon","coordinates":[[],[[[1,2],[3,4]]],[5],"x"]})")),
            (std::vector<Ring>{{{2, 1}, {4, 3}}, {}}));
  EXPECT_TRUE(geometry_polygons(js(R"({"type":"Polygon","coordinates":[]})")).empty());
  EXPECT_EQ(geometry_polygons(js(R"({"type":"Polygon","coordinates":["x"]})")), std::vector<Ring>{Ring{}});
  EXPECT_TRUE(geometry_polygons(js(R"({"type":"LineString","coordinates":[[0,0],[1,1],[0,1]]})")).empty());
}

TEST(GeoGeometry, PartsKeepEachLineAndRingApart) {
  const GeometryParts points = geometry_parts(js(R"({"type":"MultiPoint","coordinates":[[1,2],5,[3,4]]})"));
  EXPECT_EQ(points.points, (Points{{2, 1}, {4, 3}}));
  EXPECT_TRUE(points.lines.empty() && points.shapes.empty());
  const GeometryParts lines =
      geometry_parts(js(R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],"x",[[5,6]]]})"));
  // The non-array entry "x" is skipped without joining its neighbours, and a line of one position
  // is kept as a line.
  EXPECT_EQ(lines.lines, (std::vector<Points>{{{2, 1}, {4, 3}}, {{6, 5}}}));
  EXPECT_TRUE(lines.points.empty() && lines.shapes.empty());
  EXPECT_EQ(geometry_parts(js(R"({"type":"LineString","coordinates":[[1,2],[3,4]]})")).lines,
            (std::vector<Points>{{{2, 1}, {4, 3}}}));
  const GeometryParts polygons = geometry_parts(js(
      R"({"type":"MultiPolygon","coordinates":[[[[0,0],[0,4],[4,0]],[[1,1],[1,2],[2,1]]],[],[[[9,9],[9,8],[8,9]]]]})"));
  // Each shape holds its outer ring first and its holes after it. Rings given open stay open, with
  // no closing point added, and the empty polygon leaves no shape.
  EXPECT_EQ(polygons.shapes,
            (std::vector<Shape>{{{{0, 0}, {4, 0}, {0, 4}}, {{1, 1}, {2, 1}, {1, 2}}}, {{{9, 9}, {8, 9}, {9, 8}}}}));
  EXPECT_TRUE(polygons.points.empty() && polygons.lines.empty());
  const GeometryParts none = geometry_parts(js(R"({"type":"GeometryCollection","geometries":[]})"));
  EXPECT_TRUE(none.points.empty() && none.lines.empty() && none.shapes.empty());
}

TEST(GeoGeometry, FindGeometry) {
  struct Case {
    std::string payload;
    const char* member;  // nullptr: no geometry
  };
  // A member counts only if its geometry has a vertex, so an empty LineString under "geometry"
  // gives way to "a". Among other members "a" wins even where "b" is written first. The payload
  // itself and geometries nested deeper are not considered.
  const std::vector<Case> cases = {
      {R"({"geometry":{"type":"Point","coordinates":[1,2]},"a":{"type":"Point","coordinates":[3,4]}})", "geometry"},
      {R"({"geometry":"here","a":{"type":"Point","coordinates":[3,4]}})", "a"},
      {R"({"geometry":{"type":"LineString","coordinates":[]},"a":{"type":"Point","coordinates":[3,4]}})", "a"},
      {R"({"b":{"type":"Point","coordinates":[1,2]},"a":{"type":"LineString","coordinates":[[5,6],[7,8]]}})", "a"},
      {R"({"a":{"type":"Point","coordinates":[]},"b":{"type":"Point","coordinates":[1,2]}})", "b"},
      {R"({"type":"Point","coordinates":[1,2]})", nullptr},
      {R"({"loc":{"geometry":{"type":"Point","coordinates":[1,2]}}})", nullptr},
      {R"([{"type":"Point","coordinates":[1,2]}])", nullptr},
      {R"("text")", nullptr},
  };
  for (const auto& c : cases) {
    const auto payload = js(c.payload);
    const auto* found = find_geometry(payload);
    if (c.member == nullptr) {
      EXPECT_EQ(found, nullptr) << c.payload;
    } else {
      // Compares addresses, not contents: the result must point into the payload, which is why the
      // payload is kept in a local that outlives the pointer.
      EXPECT_EQ(found, payload.get(c.member)) << c.payload;
    }
  }
  EXPECT_TRUE(payload_polygons(js(R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1]]]})")).empty());
  EXPECT_EQ(payload_polygons(js(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1]]]}})")).size(), 1u);
}

TEST(GeoGeometry, SpatialMetaOfPayload) {
  const auto square = js(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]}})");
  // The centroid is the mean of the vertices, with the repeated closing one counted: the latitudes
  // 0, 1, 1, 0, 0 give 2 / 5 = 0.4, not the 0.5 of the square's middle.
  EXPECT_EQ(spatial_meta_of(square), (SpatialMeta{0.4, 0.4, 0, 0, 1, 1}));
  EXPECT_EQ(geometry_centroid(square), (LatLon{0.4, 0.4}));

  const auto point = js(R"({"g":{"type":"Point","coordinates":[-3.5,40]}})");
  EXPECT_EQ(spatial_meta_of(point), (SpatialMeta{40, -3.5, 40, -3.5, 40, -3.5}));

  // A hole moves the centroid; the box spans every vertex.
  const auto holed = js(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[3,3]]]}})");
  // Six vertices count, four outer and two of the hole: latitudes sum to 8 and longitudes to 12.
  // The outer ring alone would give (1, 2), so only the latitude shows the hole's effect.
  EXPECT_EQ(spatial_meta_of(holed), (SpatialMeta{8.0 / 6, 12.0 / 6, 0, 0, 4, 4}));

  EXPECT_EQ(spatial_meta_of(js(R"({"g":{"type":"point","coordinates":[1,2]}})")), std::nullopt);
  EXPECT_EQ(geometry_centroid(js(R"({"g":1})")), std::nullopt);
}

TEST(GeoSpatialMeta, ReadsObjectArrayAndNull) {
  // Six different values, so that any two fields swapped would show. The centroid lies outside the
  // box, and reading does not object.
  const SpatialMeta expected{1, 2, 3, 4, 5, 6};
  // Object members are matched by name in any order and the unknown "x" is ignored; the array form
  // below relies on position alone.
  EXPECT_EQ(
      SpatialMeta::from_json(js(
          R"({"bbox_max_lon":6,"centroid_lat":1,"x":[1,2],"centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5})")),
      expected);
  EXPECT_EQ(SpatialMeta::from_json(js("[1,2,3,4,5,6]")), expected);
  EXPECT_EQ(SpatialMeta::from_json(js("[1.5,-2,3e2,4,5,6]")), (SpatialMeta{1.5, -2, 300, 4, 5, 6}));
  EXPECT_EQ(SpatialMeta::from_json(js("null")), std::nullopt);
}

TEST(GeoSpatialMeta, RefusesMalformed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[1,2,3,4,5]", "invalid length 5, expected struct SpatialMeta with 6 elements"},
      {"[1,2,3,4,5,6,7]", "invalid length 7, expected struct SpatialMeta with 6 elements"},
      {R"({"centroid_lat":1,"centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5})",
       "missing field `bbox_max_lon`"},
      {R"("meta")", "invalid type: string \"meta\", expected struct SpatialMeta"},
      {"7", "invalid type: integer `7`, expected struct SpatialMeta"},
      {"true", "invalid type: boolean `true`, expected struct SpatialMeta"},
      {R"([1,2,3,"4",5,6])", "invalid type: string \"4\", expected f64"},
  };
  for (const auto& c : cases) {
    try {
      SpatialMeta::from_json(js(c.text));
      // Without this line a text that is wrongly accepted would pass unnoticed, since the message
      // is checked only in the handler.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(GeoSpatialMeta, WritesFieldOrderAndReadsBack) {
  const SpatialMeta meta{0.4, -3.25, 0, -10, 1, 1e-7};
  std::string out;
  meta.write_json(out);
  // Whole doubles keep a ".0" and 1e-7 stays in exponent form. Reading the text back must restore
  // the same doubles exactly.
  EXPECT_EQ(
      out,
      R"({"centroid_lat":0.4,"centroid_lon":-3.25,"bbox_min_lat":0.0,"bbox_min_lon":-10.0,"bbox_max_lat":1.0,"bbox_max_lon":1e-7})");
  EXPECT_EQ(SpatialMeta::from_json(js(out)), meta);
}

}  // namespace
}  // namespace varnoke
