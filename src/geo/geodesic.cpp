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

// Some edge of the open vertex chain meets some edge of the query ring, which is closed unless its
// last point repeats the first.
bool chain_meets_ring(std::span<const LatLon> chain, std::span<const LatLon> query) {
  const std::size_t n = query.size();
  const bool closing = n >= 2 && !(query.back() == query.front());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    for (std::size_t j = 1; j < n; ++j) {
      if (segments_meet(chain[i - 1], chain[i], query[j - 1], query[j])) return true;
    }
    if (closing && segments_meet(chain[i - 1], chain[i], query[n - 1], query[0])) return true;
  }
  return false;
}

bool any_ring_contains(std::span<const Ring> rings, LatLon p) {
  return std::any_of(rings.begin(), rings.end(),
                     [&](const Ring& ring) { return ring_contains_point(ring, p.lat, p.lon); });
}

bool any_shape_contains(std::span<const Shape> shapes, LatLon p) {
  return std::any_of(shapes.begin(), shapes.end(),
                     [&](const Shape& shape) { return shape_contains_point(shape, p.lat, p.lon); });
}

// The smallest distance from p to an edge of the rings (consecutive points only).
double nearest_edge(std::span<const Ring> rings, LatLon p, double best) {
  for (const auto& ring : rings) {
    for (std::size_t i = 1; i < ring.size(); ++i) {
      const double d = edge_distance(ring[i - 1], ring[i], p);
      if (d < best) best = d;
    }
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

bool geometry_contains_point(const json::Value& payload, double lat, double lon) {
  return any_shape_contains(payload_shapes(payload), LatLon{lat, lon});
}

bool geometry_within_polygon(const json::Value& payload, std::span<const LatLon> query) {
  if (query.size() < 3) return false;
  const auto* geometry = find_geometry(payload);
  if (geometry == nullptr) return false;
  const Area area{query, {}};
  const auto covered = [&](std::span<const LatLon> path, bool closed) { return area_covers_path(area, path, closed); };
  if (const auto shapes = geometry_shapes(*geometry); !shapes.empty()) {
    // The query has no holes: a covered outer ring puts its region inside. Holes are covered too,
    // as bounds of the geometry wherever a malformed one lies.
    return std::all_of(shapes.begin(), shapes.end(), [&](const Shape& shape) {
      return std::all_of(shape.begin(), shape.end(), [&](const Ring& ring) { return covered(ring, true); });
    });
  }
  if (const auto lines = geometry_lines(*geometry); !lines.empty()) {
    return std::all_of(lines.begin(), lines.end(), [&](const auto& line) { return covered(line, false); });
  }
  const auto vertices = geometry_vertices(*geometry);
  return !vertices.empty() && std::all_of(vertices.begin(), vertices.end(),
                                          [&](const LatLon& v) { return ring_contains_point(query, v.lat, v.lon); });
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
  const auto vertices = geometry_vertices(*geometry);
  if (vertices.empty()) return false;
  if (query.size() >= 3 && std::any_of(vertices.begin(), vertices.end(),
                                       [&](const LatLon& v) { return ring_contains_point(query, v.lat, v.lon); })) {
    return true;
  }
  if (!query.empty()) {
    const auto shapes = geometry_shapes(*geometry);
    if (std::any_of(query.begin(), query.end(), [&](const LatLon& q) { return any_shape_contains(shapes, q); })) {
      return true;
    }
  }
  return chain_meets_ring(vertices, query);
}

}  // namespace varnoke
