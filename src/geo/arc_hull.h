// Where a node's geometry can lie once its edges are read as geodesics of WGS-84 (or great-circle
// arcs), as the distances of geodesic.h read them, and how near a point can come to it. A lat/lon
// box holds every vertex, but an arc between two vertices bulges toward the pole and, when its
// longitudes lie more than half a turn apart, goes round the other way; the hull widens the box by
// both so that radius candidates and their box pre-test never lose a node that the exact test would
// keep.
#pragma once

#include "geo/spatial_meta.h"

namespace varnoke {

struct ArcHull {
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  bool every_lon = false;  // the box spans half a turn or more: an arc may pass any longitude
};

// No geodesic on WGS-84 is shorter than this radius times the angle between its ends on the sphere
// of geodetic latitudes and longitudes (the smallest meridian radius of curvature, a(1 - e^2),
// rounded down); nor is any distance of the sphere of 6371 km.
inline constexpr double kShortestRadius = 6335439.0;

// The hull of a box whose latitudes lie within -90..90.
ArcHull arc_hull(const SpatialMeta& box);

// Whether `lon` lies in [low, high] modulo a turn.
bool lon_inside(double lon, double low, double high);
// Whether the longitudes [low, high] and [from, from + width] meet modulo a turn (a NaN fails).
bool lon_spans_meet(double low, double high, double from, double width);

// A lower bound in radians on the angle on the sphere from (lat, lon), a latitude within -90..90,
// to any point of the hull. NaN where a coordinate is NaN.
double angle_to_hull(const ArcHull& hull, double lat, double lon);

}  // namespace varnoke
