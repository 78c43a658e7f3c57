#include "geo/geodesic.h"

#include <algorithm>
#include <cmath>

#include "geo/planar.h"

namespace varnoke {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// WGS-84.
constexpr double kFlattening = 0.0033528106647474805;
constexpr double kOneMinusF = 0.9966471893352525;
constexpr double kFOver16 = 0.00020955066654671753;
constexpr double kSemiMinor = 6356752.314245179;
constexpr double kA2MinusB2 = 272331606107.5547;
constexpr double kB2 = 40408299984661.445;
constexpr double kLambdaTolerance = 1e-12;
constexpr int kMaxPasses = 200;

constexpr double kHaversineRadius = 6371.0 * 1000.0;
constexpr double kCrossTrackRadius = 6371008.8;
constexpr double kDegenerateEdge = 1e-6;

// Great-circle distance from a to b on the sphere of kHaversineRadius.
double haversine(LatLon a, LatLon b) {
  const double phi_a = a.lat * kDegToRad;
  const double phi_b = b.lat * kDegToRad;
  const double half_dphi = std::sin((phi_b - phi_a) / 2.0);
  const double half_dlambda = std::sin((b.lon * kDegToRad - a.lon * kDegToRad) / 2.0);
  const double h = half_dphi * half_dphi + std::cos(phi_b) * std::cos(phi_a) * half_dlambda * half_dlambda;
  return 2.0 * kHaversineRadius * std::asin(std::sqrt(h));
}

// Initial bearing from `from` to `to`, radians.
double bearing(LatLon from, LatLon to) {
  const double phi1 = from.lat * kDegToRad;
  const double phi2 = to.lat * kDegToRad;
  const double dlambda = to.lon * kDegToRad - from.lon * kDegToRad;
  return std::atan2(std::sin(dlambda) * std::cos(phi2),
                    std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda));
}

// Distance from p to the great-circle segment a→b: cross-track when p projects onto the segment,
// else the distance to the nearer end.
double edge_distance(LatLon a, LatLon b, LatLon p) {
  const double d_ap = haversine(a, p);
  const double d_ab = haversine(a, b);
  if (d_ab < kDegenerateEdge) return d_ap;
  const double delta13 = d_ap / kCrossTrackRadius;
  const double theta = bearing(a, p) - bearing(a, b);
  const double cross = std::asin(std::sin(delta13) * std::sin(theta));
  double along = std::acos(std::cos(delta13) / std::cos(cross));
  if (std::cos(theta) < 0) along = -along;
  if (!std::isfinite(along) || along < 0) return d_ap;
  if (along > d_ab / kCrossTrackRadius) return haversine(b, p);
  return std::fabs(cross) * kCrossTrackRadius;
}

// f(a, b) for each segment of a path until f answers true: its consecutive positions, the
// closing one of a ring stored open, a lone position as a segment of no length. Whether one did.
template <class F>
bool any_segment(std::span<const LatLon> path, bool ring, F&& f) {
  const std::size_t n = path.size();
  if (n == 1) return f(path[0], path[0]);
  for (std::size_t i = 1; i < n; ++i) {
    if (f(path[i - 1], path[i])) return true;
  }
  return ring && n >= 2 && !(path.back() == path.front()) && f(path.back(), path.front());
}

// f(path, is a ring) for each path of the parts until f answers true: each lone point, each line,
// each ring of each polygon. Whether one did.
template <class F>
bool any_path(const GeometryParts& parts, F&& f) {
  const auto point = [&](const LatLon& p) { return f(std::span<const LatLon>(&p, 1), false); };
  const auto line = [&](const std::vector<LatLon>& l) { return f(std::span<const LatLon>(l), false); };
  const auto shape = [&](const Shape& s) {
    return std::any_of(s.begin(), s.end(), [&](const Ring& r) { return f(std::span<const LatLon>(r), true); });
  };
  return std::any_of(parts.points.begin(), parts.points.end(), point) ||
         std::any_of(parts.lines.begin(), parts.lines.end(), line) ||
         std::any_of(parts.shapes.begin(), parts.shapes.end(), shape);
}

// Some segment of the path meets some edge of the query ring.
bool path_meets_ring(std::span<const LatLon> path, bool ring, std::span<const LatLon> query) {
  return any_segment(path, ring, [&](LatLon s, LatLon r) {
    return any_segment(query, true, [&](LatLon q, LatLon p) { return segments_meet(s, r, q, p); });
  });
}

bool any_ring_contains(std::span<const Ring> rings, LatLon p) {
  return std::any_of(rings.begin(), rings.end(),
                     [&](const Ring& ring) { return ring_contains_point(ring, p.lat, p.lon); });
}

bool any_shape_contains(std::span<const Shape> shapes, LatLon p) {
  return std::any_of(shapes.begin(), shapes.end(),
                     [&](const Shape& shape) { return shape_contains_point(shape, p.lat, p.lon); });
}

// The smallest distance from p to an edge of the rings, each ring closed; `best` when it has none.
double nearest_edge(std::span<const Ring> rings, LatLon p, double best) {
  for (const auto& ring : rings) {
    if (ring.size() < 2) continue;
    any_segment(ring, true, [&](LatLon a, LatLon b) {
      const double d = edge_distance(a, b, p);
      if (d < best) best = d;
      return false;
    });
  }
  return best;
}

}  // namespace

double vincenty_distance(double lat1, double lon1, double lat2, double lon2) {
  const double l = (lon2 - lon1) * kDegToRad;
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kDegToRad));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kDegToRad));
  const double sin_u1 = std::sin(u1);
  const double cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2);
  const double cos_u2 = std::cos(u2);

  double lambda = l;
  double sin_sigma = 0;
  double cos_sigma = 0;
  double sigma = 0;
  double cos_sq_alpha = 0;
  double cos_2sigma_m = 0;
  for (int pass = 1;; ++pass) {
    const double sin_lambda = std::sin(lambda);
    const double cos_lambda = std::cos(lambda);
    const double x = cos_u2 * sin_lambda;
    const double y = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lambda;
    const double sin_sq_sigma = x * x + y * y;
    if (sin_sq_sigma == 0) return 0;  // coincident points
    sin_sigma = std::sqrt(sin_sq_sigma);
    cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_lambda;
    sigma = std::atan2(sin_sigma, cos_sigma);
    const double sin_alpha = cos_u1 * cos_u2 * sin_lambda / sin_sigma;
    cos_sq_alpha = 1 - sin_alpha * sin_alpha;
    // Zero along the equator.
    cos_2sigma_m = cos_sq_alpha != 0 ? cos_sigma - 2 * sin_u1 * sin_u2 / cos_sq_alpha : 0;
    const double c = kFOver16 * cos_sq_alpha * (4 + kFlattening * (4 - 3 * cos_sq_alpha));
    const double next =
        l + (1 - c) * kFlattening * sin_alpha *
                (sigma + c * sin_sigma * (cos_2sigma_m + c * cos_sigma * (-1 + 2 * cos_2sigma_m * cos_2sigma_m)));
    // A NaN difference never compares below the tolerance, so it runs to the pass limit.
    if (std::fabs(next - lambda) < kLambdaTolerance || pass == kMaxPasses) break;
    lambda = next;
  }

  const double u_sq = cos_sq_alpha * kA2MinusB2 / kB2;
  const double a = 1 + u_sq / 16384 * (4096 + u_sq * (-768 + u_sq * (320 - 175 * u_sq)));
  const double b = u_sq / 1024 * (256 + u_sq * (-128 + u_sq * (74 - 47 * u_sq)));
  const double cos_sq_2sigma_m = cos_2sigma_m * cos_2sigma_m;
  const double delta_sigma =
      b * sin_sigma *
      (cos_2sigma_m + b / 4 *
                          (cos_sigma * (-1 + 2 * cos_sq_2sigma_m) -
                           b / 6 * cos_2sigma_m * (-3 + 4 * sin_sigma * sin_sigma) * (-3 + 4 * cos_sq_2sigma_m)));
  return kSemiMinor * a * (sigma - delta_sigma);
}

std::optional<double> geometry_min_distance(const json::Value& a, const json::Value& b) {
  const auto va = geometry_vertices(a);
  const auto vb = geometry_vertices(b);
  if (va.empty() || vb.empty()) return std::nullopt;
  if (va.size() == 1 && vb.size() == 1) return vincenty_distance(va[0].lat, va[0].lon, vb[0].lat, vb[0].lon);
  double best = kNoDistance;
  for (const auto& p : va) {
    for (const auto& q : vb) {
      const double d = vincenty_distance(p.lat, p.lon, q.lat, q.lon);
      if (d < best) best = d;
    }
  }
  return best;
}

double distance_to_polygons(std::span<const Ring> rings, double lat, double lon) {
  if (rings.empty()) return kNoDistance;
  const LatLon p{lat, lon};
  if (any_ring_contains(rings, p)) return 0;
  return nearest_edge(rings, p, kNoDistance);
}

double distance_to_shapes(std::span<const Shape> shapes, double lat, double lon) {
  const LatLon p{lat, lon};
  if (any_shape_contains(shapes, p)) return 0;
  double best = kNoDistance;
  for (const Shape& shape : shapes) best = nearest_edge(shape, p, best);
  return best;
}

bool parts_within_distance(const GeometryParts& parts, double lat, double lon, double radius_m) {
  if (!parts.shapes.empty()) return distance_to_shapes(parts.shapes, lat, lon) <= radius_m;
  const auto near = [&](LatLon p) { return vincenty_distance(p.lat, p.lon, lat, lon) <= radius_m; };
  const auto mean_near = [&](const std::vector<LatLon>& line) {
    if (line.empty()) return false;
    double sum_lat = 0;
    double sum_lon = 0;
    for (const LatLon& p : line) {
      sum_lat += p.lat;
      sum_lon += p.lon;
    }
    const auto n = static_cast<double>(line.size());
    return near(LatLon{sum_lat / n, sum_lon / n});
  };
  return std::any_of(parts.points.begin(), parts.points.end(), near) ||
         std::any_of(parts.lines.begin(), parts.lines.end(), mean_near);
}

bool geometry_contains_point(const json::Value& payload, double lat, double lon) {
  return any_shape_contains(payload_shapes(payload), LatLon{lat, lon});
}

bool geometry_within_polygon(const json::Value& payload, std::span<const LatLon> query) {
  if (query.size() < 3) return false;
  const auto* geometry = find_geometry(payload);
  if (geometry == nullptr) return false;
  const Area area{query, {}};
  // The query has no holes: a covered outer ring puts its region inside. Holes are covered too, as
  // bounds of the geometry wherever a malformed one lies. A lone point is decided by the even-odd
  // rule (area_covers_path).
  return !any_path(geometry_parts(*geometry),
                   [&](std::span<const LatLon> path, bool ring) { return !area_covers_path(area, path, ring); });
}

bool geometry_contains_polygon(const json::Value& payload, std::span<const LatLon> query) {
  if (query.empty()) return false;
  const auto shapes = payload_shapes(payload);
  return std::any_of(shapes.begin(), shapes.end(),
                     [&](const Shape& shape) { return area_covers_ring(area_of(shape), query); });
}

bool geometry_intersects_polygon(const json::Value& payload, std::span<const LatLon> query) {
  const auto* geometry = find_geometry(payload);
  if (geometry == nullptr) return false;
  const GeometryParts parts = geometry_parts(*geometry);
  const auto inside_query = [&](const LatLon& v) { return ring_contains_point(query, v.lat, v.lon); };
  if (query.size() >= 3 && any_path(parts, [&](std::span<const LatLon> path, bool) {
        return std::any_of(path.begin(), path.end(), inside_query);
      })) {
    return true;
  }
  if (std::any_of(query.begin(), query.end(), [&](const LatLon& q) { return any_shape_contains(parts.shapes, q); })) {
    return true;
  }
  return any_path(parts, [&](std::span<const LatLon> path, bool ring) { return path_meets_ring(path, ring, query); });
}

}  // namespace varnoke
