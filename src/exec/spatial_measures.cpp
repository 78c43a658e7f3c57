// The spatial filters by a measure of a named member: its distance from a point (parts_distance, as
// ST_DWITHIN and the ordering measure it), a line's length, the perimeter of its polygons' outer
// rings and their area less their holes, each against the step's bound. Parts are measured one by
// one, never joined.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "exec/spatial_shared.h"
#include "geo/geometry.h"

namespace varnoke {

namespace {

// The member's value of an object payload, or none.
template <class Measure>
bool member_test(const Database& db, NodeId id, const std::string& member, const Measure& measure) {
  const std::optional<json::Value> payload = db.node_payload_value(id);
  if (!payload || !payload->is_object() || payload->as_object().empty()) return false;
  const json::Value* value = payload->get(member);
  return value != nullptr && measure(*value);
}

double path_length(std::span<const LatLon> points) {
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    total += vincenty_distance(points[i - 1].lat, points[i - 1].lon, points[i].lat, points[i].lon);
  }
  return total;
}

// The lines of a LineString or MultiLineString, each measured on its own: nothing joins one line's
// end to the next one's start. 0 for anything else.
double line_length(const json::Value& value) {
  double total = 0;
  for (const auto& line : geometry_parts(value).lines) total += path_length(line);
  return total;
}

// A ring stored open is closed once; one stored closed is not closed twice.
double rings_perimeter(std::span<const Ring> rings) {
  double total = 0;
  for (const Ring& ring : rings) {
    total += path_length(ring);
    if (ring.size() >= 2 && (ring.front().lat != ring.back().lat || ring.front().lon != ring.back().lon)) {
      total += vincenty_distance(ring.back().lat, ring.back().lon, ring.front().lat, ring.front().lon);
    }
  }
  return total;
}

// Area on the authalic sphere of the WGS-84 ellipsoid, from the spherical excess of each edge.
double authalic_latitude(double lat_deg) {
  constexpr double kE2 = 0.0066943799901413165;
  constexpr double kE = 0.08181919084262149;
  constexpr double kHalfInvE = 6.111035746634866;
  constexpr double kOneMinusE2 = 0.9933056200098587;
  constexpr double kQp = 1.9955310875028376;
  const double s = std::sin(lat_deg * kDegToRad);
  const double q = kOneMinusE2 * (s / (1 - kE2 * s * s) - kHalfInvE * std::log((1 - kE * s) / (1 + kE * s)));
  return std::asin(std::clamp(q / kQp, -1.0, 1.0));
}

double ring_area(const Ring& ring) {
  constexpr double kR = 6371007.18091847;
  if (ring.size() < 3) return 0;
  double excess = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[(i + 1) % ring.size()];
    const double ta = std::tan(authalic_latitude(a.lat) / 2);
    const double tb = std::tan(authalic_latitude(b.lat) / 2);
    const double dlon = (b.lon - a.lon) * kDegToRad;
    excess += 2 * std::atan2(std::tan(dlon / 2) * (ta + tb), 1 + ta * tb);
  }
  return std::fabs(excess) * kR * kR;
}

// Each polygon's outer ring less its holes (none below 0: a malformed hole outside takes nothing).
double shapes_area(std::span<const Shape> shapes) {
  double total = 0;
  for (const Shape& shape : shapes) {
    double area = ring_area(shape.front());
    for (std::size_t i = 1; i < shape.size(); ++i) area -= ring_area(shape[i]);
    total += std::max(area, 0.0);
  }
  return total;
}

void apply_measure(EvalFrame& f, const std::string& member, const auto& measure) {
  filter_every_node(f, [&](NodeId id) { return member_test(f.db, id, member, measure); });
}

}  // namespace

void apply_distance(EvalFrame& f, const SpatialGrid* grid, const Step::StDistance& s) {
  const auto test = [&](NodeId id) {
    return member_test(f.db, id, s.field, [&](const json::Value& value) {
      const std::optional<double> d = parts_distance(geometry_parts(value), s.lat, s.lon);
      return d && s.limit_m > *d;
    });
  };
  if (grid == nullptr) return filter_every_node(f, test);
  filter_candidates(f, radius_candidates(*grid, s.lat, s.lon, s.limit_m),
                    [&](NodeId id, const SpatialMeta&) { return test(id); });
}

void apply_length(EvalFrame& f, const Step::StLength& s) {
  apply_measure(f, s.field, [&](const json::Value& v) { return line_length(v) > s.min_m; });
}

void apply_perimeter(EvalFrame& f, const Step::StPerimeter& s) {
  apply_measure(f, s.field, [&](const json::Value& v) {
    const std::vector<Ring> rings = geometry_polygons(v);
    return !rings.empty() && rings_perimeter(rings) > s.min_m;
  });
}

void apply_area(EvalFrame& f, const Step::StArea& s) {
  apply_measure(f, s.field, [&](const json::Value& v) {
    const std::vector<Shape> shapes = geometry_shapes(v);
    return !shapes.empty() && shapes_area(shapes) > s.min_m2;
  });
}

}  // namespace varnoke
