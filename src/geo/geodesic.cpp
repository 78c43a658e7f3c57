#include "geo/geodesic.h"

#include <algorithm>
#include <cmath>

#include "geo/arc_hull.h"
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

// What vincenty_inverse tells of the geodesic besides its length.
struct InverseLine {
  double azimuth = 0;  // at the first point, radians clockwise from north
  double sigma = 0;    // the arc between the points on the auxiliary sphere, radians
};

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

// The parts of a geometry, or the polygons alone of a grid's cached rings.
struct PartsView {
  std::span<const LatLon> points;
  std::span<const std::vector<LatLon>> lines;
  std::span<const Shape> shapes;
};

PartsView view_of(const GeometryParts& parts) { return PartsView{parts.points, parts.lines, parts.shapes}; }

// f(path, is a ring) for each path of the parts until f answers true: each lone point, each line,
// each ring of each polygon. Whether one did.
template <class F>
bool any_path(const PartsView& parts, F&& f) {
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

bool any_shape_contains(std::span<const Shape> shapes, LatLon p) {
  return std::any_of(shapes.begin(), shapes.end(),
                     [&](const Shape& shape) { return shape_contains_point(shape, p.lat, p.lon); });
}

// Vincenty's inverse: the geodesic distance in metres; with `line`, also the azimuth at the first
// point (radians clockwise from north) and the arc between the points on the auxiliary sphere.
double vincenty_inverse(double lat1, double lon1, double lat2, double lon2, InverseLine* line) {
  const double l = (lon2 - lon1) * kDegToRad;
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kDegToRad));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kDegToRad));
  const double sin_u1 = std::sin(u1);
  const double cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2);
  const double cos_u2 = std::cos(u2);

  double lambda = l;
  double sin_lambda = 0;
  double cos_lambda = 0;
  double sin_sigma = 0;
  double cos_sigma = 0;
  double sigma = 0;
  double cos_sq_alpha = 0;
  double cos_2sigma_m = 0;
  for (int pass = 1;; ++pass) {
    sin_lambda = std::sin(lambda);
    cos_lambda = std::cos(lambda);
    const double x = cos_u2 * sin_lambda;
    const double y = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lambda;
    const double sin_sq_sigma = x * x + y * y;
    if (sin_sq_sigma == 0) {  // coincident points
      if (line != nullptr) *line = InverseLine{};
      return 0;
    }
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
  if (line != nullptr) {
    line->azimuth = std::atan2(cos_u2 * sin_lambda, cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lambda);
    line->sigma = sigma;
  }
  return kSemiMinor * a * (sigma - delta_sigma);
}

constexpr double kMeanRadius = 6371008.8;

// The angle on the sphere of geodetic latitudes from a to b, and the initial bearing from a to b
// (radians): the first guess of where along a geodesic its point nearest another lies.
double sphere_angle(LatLon a, LatLon b) {
  const double half_dphi = std::sin((b.lat - a.lat) * kDegToRad / 2);
  const double half_dlambda = std::sin((b.lon - a.lon) * kDegToRad / 2);
  const double h =
      half_dphi * half_dphi + std::cos(a.lat * kDegToRad) * std::cos(b.lat * kDegToRad) * half_dlambda * half_dlambda;
  return 2 * std::asin(std::sqrt(std::fmin(h, 1.0)));
}

double bearing(LatLon from, LatLon to) {
  const double phi1 = from.lat * kDegToRad;
  const double phi2 = to.lat * kDegToRad;
  const double dlambda = (to.lon - from.lon) * kDegToRad;
  return std::atan2(std::sin(dlambda) * std::cos(phi2),
                    std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda));
}

// The geodesic from a to b, its points found by their arc from a on the auxiliary sphere
// (Vincenty's direct formula, which needs no iteration given that arc).
class GeodesicLine {
 public:
  GeodesicLine(LatLon a, LatLon b) : start_(a) {
    InverseLine inverse;
    vincenty_inverse(a.lat, a.lon, b.lat, b.lon, &inverse);
    arc_ = inverse.sigma;
    const double u1 = std::atan(kOneMinusF * std::tan(a.lat * kDegToRad));
    sin_u1_ = std::sin(u1);
    cos_u1_ = std::cos(u1);
    sin_alpha1_ = std::sin(inverse.azimuth);
    cos_alpha1_ = std::cos(inverse.azimuth);
    sin_alpha0_ = cos_u1_ * sin_alpha1_;
    cos_sq_alpha0_ = 1 - sin_alpha0_ * sin_alpha0_;
    sigma1_ = std::atan2(std::tan(u1), cos_alpha1_);
    c_ = kFOver16 * cos_sq_alpha0_ * (4 + kFlattening * (4 - 3 * cos_sq_alpha0_));
    u_sq_ = cos_sq_alpha0_ * kA2MinusB2 / kB2;
  }

  // The arc from a to b.
  double arc() const { return arc_; }

  // The point at `sigma` from a, and the geodesic's azimuth there (radians).
  LatLon at(double sigma, double& azimuth) const {
    const double sin_sigma = std::sin(sigma);
    const double cos_sigma = std::cos(sigma);
    const double across = sin_u1_ * sin_sigma - cos_u1_ * cos_sigma * cos_alpha1_;
    const double lat = std::atan2(sin_u1_ * cos_sigma + cos_u1_ * sin_sigma * cos_alpha1_,
                                  kOneMinusF * std::sqrt(sin_alpha0_ * sin_alpha0_ + across * across));
    const double lambda = std::atan2(sin_sigma * sin_alpha1_, cos_u1_ * cos_sigma - sin_u1_ * sin_sigma * cos_alpha1_);
    const double cos_2sigma_m = std::cos(2 * sigma1_ + sigma);
    const double l =
        lambda -
        (1 - c_) * kFlattening * sin_alpha0_ *
            (sigma + c_ * sin_sigma * (cos_2sigma_m + c_ * cos_sigma * (-1 + 2 * cos_2sigma_m * cos_2sigma_m)));
    azimuth = std::atan2(sin_alpha0_, -across);
    return LatLon{lat / kDegToRad, start_.lon + l / kDegToRad};
  }

  // Metres along the geodesic per radian of arc at `sigma` from a.
  double metres_per_arc(double sigma) const {
    const double s = std::sin(sigma1_ + sigma);
    return kSemiMinor * std::sqrt(1 + u_sq_ * s * s);
  }

 private:
  LatLon start_;
  double arc_ = 0;
  double sin_u1_ = 0;
  double cos_u1_ = 0;
  double sin_alpha1_ = 0;
  double cos_alpha1_ = 0;
  double sin_alpha0_ = 0;
  double cos_sq_alpha0_ = 0;
  double sigma1_ = 0;
  double c_ = 0;
  double u_sq_ = 0;
};

// Along the geodesic, steps below this many metres end the search for the nearest point.
constexpr double kSettled = 1e-4;
constexpr int kMaxSteps = 24;

// The distance from p to the nearest point of the geodesic a→b (a != b): the smaller of the ends'
// and, when p's foot lies between them, the foot's. The foot is found from a first guess on the
// sphere by steps that each move to where the spherical right triangle of the geodesic, the point
// reached and p puts it; each distance measured is one to a point of the geodesic, so the result
// never lies below the true one and settles within a fraction of a millimetre above it.
double geodesic_segment_distance(LatLon a, LatLon b, LatLon p, double to_a, double to_b) {
  double best = to_b < to_a ? to_b : to_a;
  const GeodesicLine line(a, b);
  const double arc = line.arc();
  if (!(arc > 0)) return best;
  const double ab = sphere_angle(a, b);
  const double ap = sphere_angle(a, p);
  const double theta = bearing(a, p) - bearing(a, b);
  const double cross = std::asin(std::sin(ap) * std::sin(theta));
  double along = std::acos(std::fmin(1.0, std::cos(ap) / std::cos(cross)));
  if (std::cos(theta) < 0) along = -along;
  double sigma = ab > 0 && std::isfinite(along) ? std::clamp(along / ab, 0.0, 1.0) * arc : arc / 2;
  for (int step = 0; step < kMaxSteps; ++step) {
    double heading = 0;
    const LatLon x = line.at(sigma, heading);
    InverseLine toward;
    const double d = vincenty_inverse(x.lat, x.lon, p.lat, p.lon, &toward);
    if (d < best) best = d;
    if (!(d > 0)) break;
    const double angle = d / kMeanRadius;
    const double metres =
        kMeanRadius * std::atan2(std::sin(angle) * std::cos(toward.azimuth - heading), std::cos(angle));
    const double next = std::clamp(sigma + metres / line.metres_per_arc(sigma), 0.0, arc);
    if (!(std::fabs(next - sigma) * line.metres_per_arc(sigma) >= kSettled)) break;
    sigma = next;
  }
  return best;
}

// A bound below the distance from p to every point of the geodesic a→b: the angle to the hull its
// box can reach (arc_hull.h); 0 where the hull gives none.
double segment_lower_bound(LatLon a, LatLon b, LatLon p) {
  const SpatialMeta box{
      0, 0, std::fmin(a.lat, b.lat), std::fmin(a.lon, b.lon), std::fmax(a.lat, b.lat), std::fmax(a.lon, b.lon)};
  if (!(box.bbox_min_lat >= -90 && box.bbox_max_lat <= 90 && std::fabs(p.lat) <= 90)) return 0;
  constexpr double kRounding = 1 - 1e-9;
  const double bound = kShortestRadius * angle_to_hull(arc_hull(box), p.lat, p.lon) * kRounding;
  return bound > 0 ? bound : 0;
}

struct Segment {
  double bound;
  LatLon a;
  LatLon b;
};

// Every segment of the parts with the bound below its distance from p, nearest bound first.
std::vector<Segment> segments_by_bound(const PartsView& parts, LatLon p) {
  std::vector<Segment> segments;
  any_path(parts, [&](std::span<const LatLon> path, bool ring) {
    return any_segment(path, ring, [&](LatLon a, LatLon b) {
      segments.push_back(Segment{a == b ? 0 : segment_lower_bound(a, b, p), a, b});
      return false;
    });
  });
  std::sort(segments.begin(), segments.end(), [](const Segment& x, const Segment& y) { return x.bound < y.bound; });
  return segments;
}

// A geometry of one point only: measured from it as ever, whatever it measures (NaN included).
const LatLon* lone_point(const PartsView& parts) {
  return parts.points.size() == 1 && parts.lines.empty() && parts.shapes.empty() ? parts.points.data() : nullptr;
}

std::optional<double> view_distance(const PartsView& parts, LatLon p) {
  if (const LatLon* point = lone_point(parts)) return vincenty_distance(point->lat, point->lon, p.lat, p.lon);
  if (any_shape_contains(parts.shapes, p)) return 0;
  const std::vector<Segment> segments = segments_by_bound(parts, p);
  if (segments.empty()) return std::nullopt;
  double best = kNoDistance;
  for (const Segment& segment : segments) {
    if (!(segment.bound < best)) break;  // this one and the rest lie farther than the nearest so far
    const double d = segment_distance(segment.a, segment.b, p.lat, p.lon);
    if (d < best) best = d;
  }
  return best;
}

// view_distance(parts, p) <= radius_m, measuring only the segments the bound leaves near enough.
bool view_within(const PartsView& parts, LatLon p, double radius_m) {
  if (const LatLon* point = lone_point(parts))
    return vincenty_distance(point->lat, point->lon, p.lat, p.lon) <= radius_m;
  if (any_shape_contains(parts.shapes, p)) return 0 <= radius_m;
  return any_path(parts, [&](std::span<const LatLon> path, bool ring) {
    return any_segment(path, ring, [&](LatLon a, LatLon b) {
      if (!(a == b) && segment_lower_bound(a, b, p) > radius_m) return false;
      return segment_distance(a, b, p.lat, p.lon) <= radius_m;
    });
  });
}

}  // namespace

double vincenty_distance(double lat1, double lon1, double lat2, double lon2) {
  return vincenty_inverse(lat1, lon1, lat2, lon2, nullptr);
}

double segment_distance(LatLon a, LatLon b, double lat, double lon) {
  const double to_a = vincenty_distance(a.lat, a.lon, lat, lon);
  if (a == b) return to_a;
  return geodesic_segment_distance(a, b, LatLon{lat, lon}, to_a, vincenty_distance(b.lat, b.lon, lat, lon));
}

std::optional<double> parts_distance(const GeometryParts& parts, double lat, double lon) {
  return view_distance(view_of(parts), LatLon{lat, lon});
}

bool parts_within_distance(const GeometryParts& parts, double lat, double lon, double radius_m) {
  return view_within(view_of(parts), LatLon{lat, lon}, radius_m);
}

bool shapes_within_distance(std::span<const Shape> shapes, double lat, double lon, double radius_m) {
  return view_within(PartsView{{}, {}, shapes}, LatLon{lat, lon}, radius_m);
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
  const GeometryParts parts = geometry_parts(*geometry);
  return !any_path(view_of(parts),
                   [&](std::span<const LatLon> path, bool ring) { return !area_covers_path(area, path, ring); });
}

bool geometry_contains_polygon(const json::Value& payload, std::span<const LatLon> query) {
  if (query.empty()) return false;
  const auto shapes = payload_shapes(payload);
  if (std::any_of(shapes.begin(), shapes.end(),
                  [&](const Shape& shape) { return area_covers_ring(area_of(shape), query); })) {
    return true;
  }
  // Parts that share an edge or a corner, or fill each other's holes, hold together what neither
  // holds alone.
  return shapes.size() > 1 && shapes_cover_region(shapes, query);
}

bool geometry_intersects_polygon(const json::Value& payload, std::span<const LatLon> query) {
  const auto* geometry = find_geometry(payload);
  if (geometry == nullptr) return false;
  const GeometryParts parts = geometry_parts(*geometry);
  const auto inside_query = [&](const LatLon& v) { return ring_contains_point(query, v.lat, v.lon); };
  if (query.size() >= 3 && any_path(view_of(parts), [&](std::span<const LatLon> path, bool) {
        return std::any_of(path.begin(), path.end(), inside_query);
      })) {
    return true;
  }
  if (std::any_of(query.begin(), query.end(), [&](const LatLon& q) { return any_shape_contains(parts.shapes, q); })) {
    return true;
  }
  return any_path(view_of(parts),
                  [&](std::span<const LatLon> path, bool ring) { return path_meets_ring(path, ring, query); });
}

}  // namespace varnoke
