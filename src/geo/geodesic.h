// Distances on the Earth (f64 metres) and the spatial predicates. Point-to-point distances are
// geodesic on the WGS-84 ellipsoid (Vincenty's inverse formula); point-to-polygon distances use a
// sphere. Containment is planar, in plain latitude/longitude (planar.h). Nothing here fails.
#pragma once

#include <limits>
#include <optional>
#include <span>

#include "geo/geometry.h"

namespace varnoke {

// Stands for "no distance".
inline constexpr double kNoDistance = std::numeric_limits<double>::max();

// Geodesic distance in metres between two points given in degrees. Nearly antipodal pairs, where
// the iteration does not settle, get the value of its 200th pass.
double vincenty_distance(double lat1, double lon1, double lat2, double lon2);

// The smallest vertex-to-vertex distance between two geometries; none when either has no vertices.
std::optional<double> geometry_min_distance(const json::Value& a, const json::Value& b);

// 0 when some ring of at least 3 points contains the point, else the distance to the nearest ring
// edge; kNoDistance without any edge. A ring is closed as the even-odd rule closes it: a ring
// stored open has its last-to-first edge measured too.
double distance_to_polygons(std::span<const Ring> rings, double lat, double lon);

// distance_to_polygons over the polygons' rings, holes included: 0 when some shape contains the
// point, else the distance to the nearest edge of any ring, a hole's edges included.
double distance_to_shapes(std::span<const Shape> shapes, double lat, double lon);

// Whether some part of the geometry lies within `radius_m` metres of the point, each part measured
// on its own: the polygons as distance_to_shapes measures them, a line from the mean of its
// positions, a lone point from itself. The space between two parts is never near.
bool parts_within_distance(const GeometryParts& parts, double lat, double lon, double radius_m);

// Predicates on a payload's geometry (find_geometry); false without one. `query` is one ring, used
// exactly as passed.
//
// Some polygon of the geometry contains the point (outside its holes).
bool geometry_contains_point(const json::Value& payload, double lat, double lon);
// The geometry lies in `query` (at least 3 points): its points by the even-odd rule, its lines and
// polygons wholly, boundaries allowed to touch and run along the query's (area_covers_path).
bool geometry_within_polygon(const json::Value& payload, std::span<const LatLon> query);
// The region of a non-empty `query` lies wholly in one polygon of the geometry, outside its holes
// (area_covers_ring); a query of one point as geometry_contains_point decides it.
bool geometry_contains_polygon(const json::Value& payload, std::span<const LatLon> query);
// A vertex inside `query`, a query point inside a polygon of the geometry (outside its holes), or
// a segment of the geometry (geometry_parts: a lone point as a segment of no length, rings closed)
// touching or crossing an edge of the closed query ring.
bool geometry_intersects_polygon(const json::Value& payload, std::span<const LatLon> query);

}  // namespace varnoke
