#include "geo/arc_hull.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnoke {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// A geodesic of WGS-84 is a great circle on the auxiliary sphere of reduced latitudes, where its
// ends lie further apart in longitude than on the ellipsoid, by at most the flattening's share
// (0.0034) of that longitude span; this widens a span to cover that.
constexpr double kAuxiliarySpan = 1.004;

// The highest latitude an arc reaches whose ends lie at latitudes up to `lat` (> 0) and at most
// `span` (< 180) degrees of longitude apart: its vertex lies within half its longitude span of its
// nearer end, so tan(vertex) <= tan(lat) / cos(span / 2), a great circle's on the sphere and a
// geodesic's (reduced latitudes keep the ratio of tangents) with the span widened.
double bulged(double lat, double span) {
  if (!(lat > 0)) return lat;
  const double half = span * kAuxiliarySpan / 2;
  if (!(lat < 90 && half < 90)) return 90;
  return std::atan(std::tan(lat * kDegToRad) / std::cos(half * kDegToRad)) / kDegToRad;
}

// Angle on the sphere, haversine form (exact for small angles).
double angle_between(double lat1, double lon1, double lat2, double lon2) {
  const double s_lat = std::sin((lat2 - lat1) * kDegToRad / 2);
  const double s_lon = std::sin((lon2 - lon1) * kDegToRad / 2);
  const double h = s_lat * s_lat + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * s_lon * s_lon;
  return 2 * std::asin(std::sqrt(std::fmin(h, 1.0)));
}

// The angle to the meridian `meridian` between latitudes low and high. Along a meridian the cosine
// of the angle is rho * cos(lat - foot), foot = atan2(sin lat0, cos lat0 cos dlon): the nearest
// point is the foot when it lies between the ends, else one of the ends.
double angle_to_meridian(double lat, double lon, double meridian, double low, double high) {
  const double p = lat * kDegToRad;
  const double foot = std::atan2(std::sin(p), std::cos(p) * std::cos((lon - meridian) * kDegToRad)) / kDegToRad;
  const double at_foot = std::fmin(std::fmax(foot, low), high);
  return std::fmin(angle_between(lat, lon, at_foot, meridian),
                   std::fmin(angle_between(lat, lon, low, meridian), angle_between(lat, lon, high, meridian)));
}

}  // namespace

ArcHull arc_hull(const SpatialMeta& box) {
  const double span = box.bbox_max_lon - box.bbox_min_lon;
  ArcHull hull{box.bbox_min_lat, box.bbox_max_lat, box.bbox_min_lon, box.bbox_max_lon, !(span < 180)};
  if (hull.every_lon) {
    // An arc between longitudes half a turn apart may pass over the pole of its hemisphere.
    if (box.bbox_max_lat > 0) hull.max_lat = 90;
    if (box.bbox_min_lat < 0) hull.min_lat = -90;
  } else {
    hull.max_lat = bulged(box.bbox_max_lat, span);
    hull.min_lat = -bulged(-box.bbox_min_lat, span);
  }
  return hull;
}

namespace {

// `east` modulo a turn, in [0, 360); fmod is exact, so a value already in range stays as it is.
double east_of(double east) {
  if (east >= 0 && east < 360) return east;
  double offset = std::fmod(east, 360.0);
  if (offset < 0) offset += 360;
  return offset;
}

}  // namespace

bool lon_inside(double lon, double low, double high) {
  if (!(high - low < 360)) return high >= low;
  const double offset = east_of(lon - low);  // where `lon` lies, east of the span's start
  return offset <= high - low;
}

bool lon_spans_meet(double low, double high, double from, double width) {
  if (!(high - low < 360)) return high >= low;
  const double offset = east_of(low - from);  // where [low, high] starts, east of `from`
  return offset <= width || offset + (high - low) >= 360;
}

double angle_to_hull(const ArcHull& hull, double lat, double lon) {
  if (std::isnan(lat) || std::isnan(lon)) return std::numeric_limits<double>::quiet_NaN();
  if (hull.every_lon || lon_inside(lon, hull.min_lon, hull.max_lon)) {
    // Within the hull's longitudes the nearest point lies on the same meridian.
    return std::fmax(std::fmax(hull.min_lat - lat, lat - hull.max_lat), 0.0) * kDegToRad;
  }
  return std::fmin(angle_to_meridian(lat, lon, hull.min_lon, hull.min_lat, hull.max_lat),
                   angle_to_meridian(lat, lon, hull.max_lon, hull.min_lat, hull.max_lat));
}

}  // namespace varnoke
