// Reading GeoJSON geometries out of payloads. Coordinates are LatLon (latitude first) although
// GeoJSON positions are [longitude, latitude, ...]. Malformed GeoJSON is never an error: whatever
// cannot be read contributes no vertices, no rings and no SpatialMeta.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "geo/spatial_meta.h"

namespace varnoke {

struct LatLon {
  double lat;  // degrees
  double lon;  // degrees

  bool operator==(const LatLon&) const = default;
};

// Taken as stored: a closing position equal to the first is an ordinary vertex.
using Ring = std::vector<LatLon>;
// One polygon as stored: its outer ring, then its holes. A point in a hole is outside it.
using Shape = std::vector<Ring>;

// The usable positions among `positions` (arrays whose first two elements are numbers), in order.
std::vector<LatLon> geojson_positions(const json::Array& positions);
// The outer ring of each non-empty polygon array in `polygons`.
std::vector<Ring> geojson_outer_rings(const json::Array& polygons);

// Every vertex of a Point, LineString, MultiPoint, Polygon, MultiLineString or MultiPolygon (holes
// included); empty for anything else.
std::vector<LatLon> geometry_vertices(const json::Value& geometry);
// Whether geometry_vertices would give any.
bool geometry_has_vertices(const json::Value& geometry);
// The outer rings of a Polygon or MultiPolygon (holes are not read); empty for anything else.
std::vector<Ring> geometry_polygons(const json::Value& geometry);
// The polygons of a Polygon or MultiPolygon with their holes, one shape for each polygon that
// geometry_polygons gives an outer ring; empty for anything else.
std::vector<Shape> geometry_shapes(const json::Value& geometry);

// A geometry read part by part. A segment joins consecutive positions of one line or one ring
// only: never the parts of a Multi geometry, nor a polygon's outer ring and its holes. At most one
// of the lists is non-empty.
struct GeometryParts {
  std::vector<LatLon> points;              // Point, MultiPoint: no segments
  std::vector<std::vector<LatLon>> lines;  // LineString (one), MultiLineString: each open
  std::vector<Shape> shapes;               // Polygon, MultiPolygon (geometry_shapes): rings closed
};
GeometryParts geometry_parts(const json::Value& geometry);

// The member a payload's geometry is first looked for under.
inline constexpr std::string_view kGeometryMember = "geometry";

// The payload's member "geometry" when it has vertices, else the first object member in key order
// that has vertices; nullptr when none. Only the payload's own members are looked at.
const json::Value* find_geometry(const json::Value& payload);
// geometry_polygons of find_geometry; empty without a geometry.
std::vector<Ring> payload_polygons(const json::Value& payload);
// geometry_shapes of find_geometry; empty without a geometry.
std::vector<Shape> payload_shapes(const json::Value& payload);
// The mean latitude and mean longitude of the payload's geometry's vertices.
std::optional<LatLon> geometry_centroid(const json::Value& payload);
// Centroid and bounding box of the payload's geometry's vertices; none without vertices.
std::optional<SpatialMeta> spatial_meta_of(const json::Value& payload);

}  // namespace varnoke
