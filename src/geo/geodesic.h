// Distances on the Earth (f64 metres) and the spatial predicates. Distances are geodesic on the
// WGS-84 ellipsoid: between points by Vincenty's inverse formula, from a point to a line or an edge
// to the nearest point of the geodesic between its two vertices. Containment is planar, in plain
// latitude/longitude (planar.h). Nothing here fails.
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

// The distance from (lat, lon) to the nearest point of the geodesic from a to b: to a or b, or to
// the foot of the point between them, found to within a millimetre (away from nearly antipodal
// points); vincenty_distance(a, point) when a equals b. Never below the true distance.
double segment_distance(LatLon a, LatLon b, double lat, double lon);

// The distance from (lat, lon) to the nearest point of the geometry, each part measured on its own
// (the space between two parts is never near): 0 inside a polygon (outside its holes), else the
// nearest of the segments of its lines and of the edges of its rings (holes included, rings
// closed), as segment_distance measures them, and of its lone points (a lone Point exactly as
// vincenty_distance measures it). None without any segment or point; kNoDistance when none
// measures to a number.
std::optional<double> parts_distance(const GeometryParts& parts, double lat, double lon);

// parts_distance(parts, lat, lon) <= radius_m, measuring only the segments whose box can come that
// near (arc_hull.h).
bool parts_within_distance(const GeometryParts& parts, double lat, double lon, double radius_m);
// The same for polygons alone, such as a grid's cached rings.
bool shapes_within_distance(std::span<const Shape> shapes, double lat, double lon, double radius_m);

// Predicates on a payload's geometry (find_geometry); false without one. `query` is one ring, used
// exactly as passed.
//
// Some polygon of the geometry contains the point (outside its holes).
bool geometry_contains_point(const json::Value& payload, double lat, double lon);
// The geometry lies in `query` (at least 3 points): its points by the even-odd rule, its lines and
// polygons wholly, boundaries allowed to touch and run along the query's (area_covers_path).
bool geometry_within_polygon(const json::Value& payload, std::span<const LatLon> query);
// The region of a non-empty `query` lies wholly in the polygons of the geometry, outside their
// holes: in one of them (area_covers_ring), or in the union of the parts of a MultiPolygon
// (shapes_cover_region); a query of one point as geometry_contains_point decides it.
bool geometry_contains_polygon(const json::Value& payload, std::span<const LatLon> query);
// A vertex inside `query`, a query point inside a polygon of the geometry (outside its holes), or
// a segment of the geometry (geometry_parts: a lone point as a segment of no length, rings closed)
// touching or crossing an edge of the closed query ring.
bool geometry_intersects_polygon(const json::Value& payload, std::span<const LatLon> query);

}  // namespace varnoke
