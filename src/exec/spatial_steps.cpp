#include "exec/spatial_steps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <queue>
#include <tuple>
#include <variant>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/utf8.h"
#include "core/database.h"
#include "core/spatial_index.h"
#include "core/topology_lookups.h"
#include "exec/access_path.h"
#include "exec/frame.h"
#include "exec/member_reads.h"
#include "exec/stable_sort.h"
#include "exec/step_kinds.h"
#include "geo/arc_hull.h"
#include "geo/geodesic.h"
#include "geo/grid.h"
#include "plan/score_eval.h"
#include "plan/step.h"

namespace varnoke {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// ---- The frame shared by the steps ---------------------------------------------------------

// Without a grid: every node when the step starts the pipeline, then the test on each.
template <class Test>
void filter_every_node(EvalFrame& f, const Test& test) {
  if (f.ids.empty()) {
    if (f.started) return;
    f.ids = f.db.all_slugs();
  }
  std::erase_if(f.ids, [&](NodeId id) { return !test(id); });
}

// With a grid: the candidates that pass when the step starts the pipeline; else the current ids
// that are candidates and pass, in current order. The test is given the meta the grid found.
template <class Test>
void filter_candidates(EvalFrame& f, const GridHits& candidates, const Test& test) {
  if (f.ids.empty()) {
    if (f.started) return;
    f.ids.reserve(candidates.ids.size());
    for (std::size_t i = 0; i < candidates.ids.size(); ++i) {
      if (test(candidates.ids[i], candidates.metas[i])) f.ids.push_back(candidates.ids[i]);
    }
    return;
  }
  FlatMap<NodeId, std::size_t> among;
  among.reserve(candidates.ids.size());
  for (std::size_t i = 0; i < candidates.ids.size(); ++i) among.emplace(candidates.ids[i], i);
  std::erase_if(f.ids, [&](NodeId id) {
    const auto found = among.find(id);
    return found == among.end() || !test(id, candidates.metas[found->second]);
  });
}

std::vector<LatLon> ring_of(const Polygon& polygon) {
  std::vector<LatLon> ring;
  ring.reserve(polygon.size());
  for (const GeoPoint& p : polygon) ring.push_back(LatLon{p.lat, p.lon});
  return ring;
}

// NaN coordinates are passed over; an empty polygon gives an inverted box that meets nothing.
SpatialMeta box_of(std::span<const LatLon> ring) {
  constexpr double kMax = std::numeric_limits<double>::max();
  SpatialMeta box{0, 0, kMax, kMax, -kMax, -kMax};
  for (const LatLon& p : ring) {
    box.bbox_min_lat = std::fmin(box.bbox_min_lat, p.lat);
    box.bbox_max_lat = std::fmax(box.bbox_max_lat, p.lat);
    box.bbox_min_lon = std::fmin(box.bbox_min_lon, p.lon);
    box.bbox_max_lon = std::fmax(box.bbox_max_lon, p.lon);
  }
  return box;
}

bool box_inside(const SpatialMeta& inner, const SpatialMeta& outer) {
  return inner.bbox_min_lat >= outer.bbox_min_lat && outer.bbox_max_lat >= inner.bbox_max_lat &&
         inner.bbox_min_lon >= outer.bbox_min_lon && outer.bbox_max_lon >= inner.bbox_max_lon;
}

// Half-height and half-width in degrees of the box searched for a radius in metres, enlarged by 1%.
std::pair<double, double> search_box(double lat, double radius_m) {
  const double dlat = radius_m / 1000 * 1.01 / 111;
  return {dlat, dlat / std::max(std::fabs(std::cos(lat * kDegToRad)), 0.01)};
}

// The box wraps at +-180 and spans every longitude near a pole (see SpatialGrid::query_around).
GridHits radius_candidates(const SpatialGrid& grid, double lat, double lon, double radius_m) {
  const auto [dlat, dlon] = search_box(lat, radius_m);
  return grid.query_around(lat, lon, dlat, dlon);
}

// ---- StDWithin -------------------------------------------------------------------------------

enum class Reach : std::uint8_t { Within, Beyond, Unsure };

// Decides `distance <= radius_m` from the step's point without Vincenty when a point lies clearly
// inside or outside. Mapping the mean sphere onto the WGS-84 ellipsoid by latitude and longitude
// scales every curve by a factor between b^2/a and a^2/b over the sphere's radius (the extremes of
// the radii of curvature), so the geodesic lies within [0.9944, 1.0045] of the great-circle
// distance. The margins below are wider, and the shortcut is taken only well short of antipodal
// points; the rest goes through the exact test. The great-circle distance d = 2R asin(sqrt(h)) of
// the haversine h grows with h, so each margin is a bound on h, worked out once per step.
class RadiusTest {
 public:
  explicit RadiusTest(const Step::StDWithin& s)
      : s_(s),
        centre_on_world_(std::fabs(s.lat) <= 90),
        cos_centre_(std::cos(s.lat * kDegToRad)),
        within_below_(haversine_of((s.radius_m - kSlack) / 1.01)),
        beyond_above_(haversine_of((s.radius_m + kSlack) / 0.99)),
        near_below_(haversine_of(kFarthest)) {}

  const Step::StDWithin& step() const { return s_; }

  // Whether the point lies farther than the radius, decided without Vincenty; false when unsure.
  bool surely_beyond(double lat, double lon) const { return quick_reach(lat, lon) == Reach::Beyond; }

  // A bound below the point's distance by the margins above, without Vincenty; 0 where they do
  // not hold.
  double lower_bound(double lat, double lon) const {
    if (!(std::fabs(lat) <= 90 && centre_on_world_)) return 0;
    const double h = haversine(lat, lon);
    if (!(h < near_below_)) return 0;
    return std::max(0.0, 0.99 * 2 * kMeanRadius * std::asin(std::sqrt(h)) - kSlack);
  }

  bool within(double lat, double lon) const {
    switch (quick_reach(lat, lon)) {
      case Reach::Within: return true;
      case Reach::Beyond: return false;
      case Reach::Unsure: break;
    }
    return vincenty_distance(lat, lon, s_.lat, s_.lon) <= s_.radius_m;
  }

 private:
  static constexpr double kMeanRadius = 6371008.8;
  static constexpr double kFarthest = 1e6;
  static constexpr double kSlack = 0.01;  // metres, beyond the relative margin

  // The haversine of a distance on the mean sphere: -1 below 0 (no h is below it), 2 past half a
  // turn (no h reaches it).
  static double haversine_of(double metres) {
    if (!(metres >= 0)) return -1;
    const double half_angle = metres / (2 * kMeanRadius);
    if (!(half_angle < 1.5707963267948966)) return 2;
    const double s = std::sin(half_angle);
    return s * s;
  }

  double haversine(double lat, double lon) const {
    const double s_lat = std::sin((s_.lat * kDegToRad - lat * kDegToRad) / 2);
    const double s_lon = std::sin((s_.lon - lon) * kDegToRad / 2);
    return s_lat * s_lat + std::cos(lat * kDegToRad) * cos_centre_ * s_lon * s_lon;
  }

  Reach quick_reach(double lat, double lon) const {
    // Out-of-range latitudes (and NaN) go to the exact test, which reads them its own way.
    if (!(std::fabs(lat) <= 90 && centre_on_world_)) return Reach::Unsure;
    const double h = haversine(lat, lon);
    if (!(h < near_below_)) return Reach::Unsure;
    if (h < within_below_) return Reach::Within;
    if (h > beyond_above_) return Reach::Beyond;
    return Reach::Unsure;
  }

  const Step::StDWithin& s_;
  bool centre_on_world_;
  double cos_centre_;
  double within_below_;  // h below: clearly within
  double beyond_above_;  // h above: clearly beyond
  double near_below_;    // h below: short of the distances the shortcut is kept from
};

bool dwithin_payload_test(const Database& db, NodeId id, const Step::StDWithin& s) {
  const std::optional<json::Value> payload = db.node_payload_value(id);
  if (!payload) return false;
  if (const json::Value* geometry = find_geometry(*payload)) {
    const std::vector<Shape> shapes = geometry_shapes(*geometry);
    if (!shapes.empty()) return distance_to_shapes(shapes, s.lat, s.lon) <= s.radius_m;
  }
  const std::optional<LatLon> centroid = geometry_centroid(*payload);
  return centroid && vincenty_distance(centroid->lat, centroid->lon, s.lat, s.lon) <= s.radius_m;
}

// Whether nothing of the node's hull (arc_hull.h) lies within the radius: a lower bound on every
// distance the exact test can measure (polygon edges on the sphere, a centroid on the ellipsoid)
// exceeds it. Latitudes past the poles are left to the exact test.
bool hull_beyond(const SpatialMeta& m, const Step::StDWithin& s) {
  if (!(m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90 && std::fabs(s.lat) <= 90)) return false;
  constexpr double kRounding = 1 - 1e-9;
  return kShortestRadius * angle_to_hull(arc_hull(m), s.lat, s.lon) * kRounding > s.radius_m;
}

// The bound hull_beyond compares with the radius: no vertex of the node lies nearer (0 where the
// bound does not hold).
double hull_lower_bound(const SpatialMeta& m, const Step::StDWithin& s) {
  if (!(m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90 && std::fabs(s.lat) <= 90)) return 0;
  constexpr double kRounding = 1 - 1e-9;
  return kShortestRadius * angle_to_hull(arc_hull(m), s.lat, s.lon) * kRounding;
}

bool is_point(const SpatialMeta& m) { return m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon; }

// Decided from the node's grid meta where it can be: a point box by its distance, a box whose hull
// lies outside the radius drops. A node with extent is measured as the payload test measures
// it (a centroid within the radius does not make a polygon near), from its cached rings when the
// grid holds them; not at all when it lies outside `collection` (when given), which the step drops
// anyway.
bool dwithin_grid_test(const Database& db, const SpatialGrid& grid, NodeId id, const SpatialMeta& m,
                       const RadiusTest& test, const std::string* collection) {
  const Step::StDWithin& s = test.step();
  if (is_point(m)) return test.within(m.centroid_lat, m.centroid_lon);
  if (hull_beyond(m, s)) return false;
  if (collection != nullptr && !db.node_in_collection(id, *collection)) return false;
  if (const std::vector<Shape>* shapes = grid.cached_rings(id))
    return distance_to_shapes(*shapes, s.lat, s.lon) <= s.radius_m;
  return dwithin_payload_test(db, id, s);
}

// The candidates within the radius that are members of `collection`, in candidate order. Points
// are decided from their metas and the nodes with extent that their hulls leave are kept open;
// all of them are checked for membership together (their lookups overlapped), then the open
// members get the exact test. What the check read of the file nodes goes to the rows.
void dwithin_members(EvalFrame& f, const SpatialGrid& grid, const GridHits& candidates, const RadiusTest& test,
                     const std::string& collection) {
  std::vector<NodeId> listed;
  listed.reserve(candidates.ids.size());
  for (std::size_t i = 0; i < candidates.ids.size(); ++i) {
    const SpatialMeta& m = candidates.metas[i];
    if (is_point(m) ? test.within(m.centroid_lat, m.centroid_lon) : !hull_beyond(m, test.step())) {
      listed.push_back(candidates.ids[i]);
    }
  }
  std::vector<std::optional<NodeSlug>> slugs;
  f.db.retain_in_collection(listed, collection, &slugs);
  f.ids.reserve(listed.size());
  f.found_slugs.reserve(listed.size());
  // The members keep their order among the candidates, each once: a walk over both pairs them up.
  std::size_t i = 0;
  for (std::size_t k = 0; k < listed.size(); ++k) {
    while (candidates.ids[i] != listed[k]) ++i;
    const SpatialMeta& m = candidates.metas[i];
    if (!is_point(m) && !dwithin_grid_test(f.db, grid, listed[k], m, test, nullptr)) continue;
    f.ids.push_back(listed[k]);
    f.found_slugs.push_back(slugs[k]);
  }
  f.found_for = f.ids;
}

void apply_dwithin(EvalFrame& f, const StepMark& mark, const Step::StDWithin& s) {
  if (mark.grid == nullptr) return filter_every_node(f, [&](NodeId id) { return dwithin_payload_test(f.db, id, s); });
  const GridHits candidates = radius_candidates(*mark.grid, s.lat, s.lon, s.radius_m);
  const RadiusTest test(s);
  // The `_collection` step after this one is answered here, its lookups overlapped.
  if (mark.kept_collection != nullptr && f.ids.empty() && !f.started) {
    return dwithin_members(f, *mark.grid, candidates, test, *mark.kept_collection);
  }
  filter_candidates(f, candidates, [&](NodeId id, const SpatialMeta& m) {
    return dwithin_grid_test(f.db, *mark.grid, id, m, test, mark.kept_collection);
  });
  if (mark.kept_collection != nullptr) f.db.retain_in_collection(f.ids, *mark.kept_collection);
}

// ---- StContainsPoint -------------------------------------------------------------------------

bool contains_point_payload_test(const Database& db, NodeId id, double lat, double lon) {
  const std::optional<json::Value> payload = db.node_payload_value(id);
  return payload && geometry_contains_point(*payload, lat, lon);
}

// Timing lines go to standard error while VR_DEBUG is set to valid UTF-8 (empty included).
bool timing_on() {
  const char* value = std::getenv("VR_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

// Whether the node contains the point. Outer rings lie inside the box of all vertices: a point
// outside the box is in none of them.
bool contains_point_grid_test(const Database& db, const SpatialGrid& grid, NodeId id, const SpatialMeta& m, double lat,
                              double lon) {
  if (!(m.bbox_min_lat <= lat && lat <= m.bbox_max_lat && m.bbox_min_lon <= lon && lon <= m.bbox_max_lon)) return false;
  const CachedRingHit cached = grid.point_in_cached_polygons(id, lat, lon);
  if (cached == CachedRingHit::NotCached) return contains_point_payload_test(db, id, lat, lon);
  return cached == CachedRingHit::Inside;
}

// The grid's candidates for the point that contain it, each once. A node with polygons has a box,
// and the grid lists every box that holds the point among the candidates: no other node passes.
std::vector<NodeId> containing_nodes(const Database& db, const SpatialGrid& grid, double lat, double lon,
                                     std::size_t& candidate_count) {
  GridHits candidates = grid.query_point(lat, lon);
  candidate_count = candidates.ids.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.ids.size(); ++i) {
    if (contains_point_grid_test(db, grid, candidates.ids[i], candidates.metas[i], lat, lon))
      candidates.ids[kept++] = candidates.ids[i];
  }
  candidates.ids.resize(kept);
  return std::move(candidates.ids);
}

// Keeps, in order and with duplicates, the ids of `ids` among the few of `keep`: no lookup per id
// when `keep` holds none or one.
void retain_among(std::vector<NodeId>& ids, const std::vector<NodeId>& keep) {
  if (keep.empty()) return ids.clear();
  if (keep.size() == 1) return static_cast<void>(std::erase_if(ids, [&](NodeId id) { return id != keep.front(); }));
  retain_in_set(ids, FlatSet<NodeId>(keep.begin(), keep.end()));
}

void apply_contains_point(EvalFrame& f, const SpatialGrid* grid, const Step::StContainsPoint& s) {
  const bool timing = timing_on();
  const auto start = std::chrono::steady_clock::now();
  if (grid == nullptr) {
    return filter_every_node(f, [&](NodeId id) { return contains_point_payload_test(f.db, id, s.lat, s.lon); });
  }
  const auto elapsed = [&] {
    return format_elapsed(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
  };
  std::size_t count = 0;
  if (f.ids.empty()) {
    if (f.started) return;
    f.ids = containing_nodes(f.db, *grid, s.lat, s.lon, count);
    if (timing) {
      std::fprintf(stderr, "[VR_DEBUG] StContains STARTER n_in=0 grid_cands=%zu out=%zu %s\n", count, f.ids.size(),
                   elapsed().c_str());
    }
    return;
  }
  const std::size_t before = f.ids.size();
  std::size_t cached = 0;
  if (timing) {
    for (NodeId id : f.ids)
      cached += grid->point_in_cached_polygons(id, s.lat, s.lon) != CachedRingHit::NotCached ? 1 : 0;
  }
  retain_among(f.ids, containing_nodes(f.db, *grid, s.lat, s.lon, count));
  if (timing) {
    std::fprintf(stderr, "[VR_DEBUG] StContains FILTER n_in=%zu cached_rings=%zu/%zu out=%zu %s\n", before, cached,
                 before, f.ids.size(), elapsed().c_str());
  }
}

// ---- StWithin, StContains, StIntersects ------------------------------------------------------

enum class PolygonRelation : std::uint8_t { Within, Contains, Intersects };

bool polygon_payload_test(const Database& db, NodeId id, PolygonRelation relation, std::span<const LatLon> ring) {
  const std::optional<json::Value> payload = db.node_payload_value(id);
  if (!payload) return false;
  switch (relation) {
    case PolygonRelation::Within: return geometry_within_polygon(*payload, ring);
    case PolygonRelation::Contains: return geometry_contains_polygon(*payload, ring);
    case PolygonRelation::Intersects: return geometry_intersects_polygon(*payload, ring);
  }
  return false;
}

// The box comparison rejects before any payload is read.
bool polygon_grid_test(const Database& db, NodeId id, const SpatialMeta& m, PolygonRelation relation,
                       std::span<const LatLon> ring, const SpatialMeta& box) {
  if (relation != PolygonRelation::Intersects) {
    const bool fits = relation == PolygonRelation::Within ? box_inside(m, box) : box_inside(box, m);
    if (!fits) return false;
  }
  return polygon_payload_test(db, id, relation, ring);
}

void apply_polygon(EvalFrame& f, const SpatialGrid* grid, PolygonRelation relation, const Polygon& polygon) {
  const std::vector<LatLon> ring = ring_of(polygon);
  if (grid == nullptr) {
    return filter_every_node(f, [&](NodeId id) { return polygon_payload_test(f.db, id, relation, ring); });
  }
  const SpatialMeta box = box_of(ring);
  filter_candidates(
      f, grid->query_bbox(box.bbox_min_lat, box.bbox_min_lon, box.bbox_max_lat, box.bbox_max_lon),
      [&](NodeId id, const SpatialMeta& m) { return polygon_grid_test(f.db, id, m, relation, ring, box); });
}

// ---- Measures of a named member --------------------------------------------------------------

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

double line_length(const json::Value& value) {
  const json::Value* type = value.get("type");
  if (type == nullptr || !type->is_string()) return 0;
  if (type->as_string() != "LineString" && type->as_string() != "MultiLineString") return 0;
  return path_length(geometry_vertices(value));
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

double rings_area(std::span<const Ring> rings) {
  double total = 0;
  for (const Ring& ring : rings) total += ring_area(ring);
  return total;
}

void apply_measure(EvalFrame& f, const std::string& member, const auto& measure) {
  filter_every_node(f, [&](NodeId id) { return member_test(f.db, id, member, measure); });
}

// The smallest distance from a vertex of the member to the query point (geometry_min_distance of
// the member and a Point); none without vertices.
std::optional<double> min_vertex_distance(const json::Value& value, double lat, double lon) {
  const std::vector<LatLon> vertices = geometry_vertices(value);
  if (vertices.empty()) return std::nullopt;
  if (vertices.size() == 1) return vincenty_distance(vertices[0].lat, vertices[0].lon, lat, lon);
  double best = kNoDistance;
  for (const LatLon& v : vertices) {
    const double d = vincenty_distance(v.lat, v.lon, lat, lon);
    if (d < best) best = d;
  }
  return best;
}

void apply_distance(EvalFrame& f, const SpatialGrid* grid, const Step::StDistance& s) {
  const auto test = [&](NodeId id) {
    return member_test(f.db, id, s.field, [&](const json::Value& value) {
      const std::optional<double> d = min_vertex_distance(value, s.lat, s.lon);
      return d && s.limit_m > *d;
    });
  };
  if (grid == nullptr) return filter_every_node(f, test);
  filter_candidates(f, radius_candidates(*grid, s.lat, s.lon, s.limit_m),
                    [&](NodeId id, const SpatialMeta&) { return test(id); });
}

struct SpatialArm {
  EvalFrame& f;
  const StepMark& mark;
  const SpatialGrid* grid;

  void operator()(const Step::StDWithin& s) const { apply_dwithin(f, mark, s); }
  void operator()(const Step::StContainsPoint& s) const { apply_contains_point(f, grid, s); }
  void operator()(const Step::StWithin& s) const { apply_polygon(f, grid, PolygonRelation::Within, s.polygon); }
  void operator()(const Step::StContains& s) const { apply_polygon(f, grid, PolygonRelation::Contains, s.polygon); }
  void operator()(const Step::StIntersects& s) const { apply_polygon(f, grid, PolygonRelation::Intersects, s.polygon); }
  void operator()(const Step::StDistance& s) const { apply_distance(f, grid, s); }
  void operator()(const Step::StLength& s) const {
    apply_measure(f, s.field, [&](const json::Value& v) { return line_length(v) > s.min_m; });
  }
  void operator()(const Step::StPerimeter& s) const {
    apply_measure(f, s.field, [&](const json::Value& v) {
      const std::vector<Ring> rings = geometry_polygons(v);
      return !rings.empty() && rings_perimeter(rings) > s.min_m;
    });
  }
  void operator()(const Step::StArea& s) const {
    apply_measure(f, s.field, [&](const json::Value& v) {
      const std::vector<Ring> rings = geometry_polygons(v);
      return !rings.empty() && rings_area(rings) > s.min_m2;
    });
  }
  template <class T>
  void operator()(const T&) const {}
};

// ---- Nearest first ---------------------------------------------------------------------------

// One pass: the `target` nearest grid entries by centroid, kept when they are live members of the
// collection, nearest first.
std::vector<KnnCandidate> nearest_centroid_members(const Database& db, const SpatialGrid& grid,
                                                   std::uint64_t collection, double lat, double lon,
                                                   std::size_t target) {
  KnnSearch search(lat, lon, target);
  grid.knn_search(search);
  std::vector<KnnCandidate> kept;
  for (const KnnCandidate& c : search.nearest_first()) {
    const NodeView node = db.node_data(c.id);
    if (node && seahash(node->collection) == collection) kept.push_back(c);
  }
  return kept;
}

// The k live members of the collection with the nearest centroids (fewer when it has fewer in
// the grid), growing the search fourfold while other collections' entries fill it.
std::vector<KnnCandidate> nearest_centroids(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                            double lat, double lon, std::uint64_t k) {
  const std::uint64_t total = grid.entry_count();
  std::uint64_t target = k;
  std::vector<KnnCandidate> found;
  for (;;) {
    found = nearest_centroid_members(db, grid, collection, lat, lon,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(target, total)));
    if (found.size() >= k || target >= total) break;
    target = std::min(4 * target, std::max(k, total));
  }
  return found;
}

struct Measured {
  double distance;
  NodeId id;
};

// The distance the ordering measures, from the payload's geometry member as it reads it.
double ordering_distance(MemberReader& reader, NodeId id, const ScoreExpr::StDistance& origin) {
  return st_distance_score(reader.read(id) ? reader.value(0) : nullptr, origin);
}

// The first k of `ordered` (nearest first), each run of equal distances in member order, as the
// stable ordering of the members puts them.
std::vector<NodeId> ties_in_member_order(const Database& db, std::uint64_t collection,
                                         const std::vector<Measured>& ordered, std::uint64_t k);

std::vector<NodeId> collection_members_of_db(const Database& db, std::uint64_t collection) {
  const IdListView members = db.collection_members_of(collection);
  return std::vector<NodeId>(members.ids().begin(), members.ids().end());
}

// The ordering's own answer: every member measured, stably ordered nearest first (NaN last).
std::vector<NodeId> nearest_by_scan(const Database& db, std::uint64_t collection, const ScoreExpr::StDistance& origin,
                                    std::uint64_t k) {
  const std::vector<NodeId> members = collection_members_of_db(db, collection);
  MemberReader reader(db, kGeometryMember);
  std::vector<std::pair<NodeId, double>> scored;
  scored.reserve(members.size());
  reader.read_each(std::span<const NodeId>(members), [&](NodeId id, bool read) {
    scored.emplace_back(id, st_distance_score(read ? reader.value(0) : nullptr, origin));
  });
  stable_sort_by_score(
      scored, [](const auto& s) { return s.second; }, true);
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < scored.size() && i < k; ++i) ids.push_back(scored[i].first);
  return ids;
}

// The k nearest members of the collection measured as the ordering measures them (the nearest
// vertex of the geometry member), when every member within `radius` metres of the origin settles
// them: the grid lists each node whose box may hold such a vertex. A point's vertex distance from
// its meta is its ordering distance unless its geometry lies under another member (then the
// ordering finds none and measures the largest distance): it is only a lower bound until the
// payload confirms it, which only the nodes that come near the first k need. None when fewer than
// k members lie nearer than `radius` (then `radius` becomes the distance to search next).
std::optional<std::vector<NodeId>> nearest_within(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                                  const ScoreExpr::StDistance& origin, std::uint64_t k,
                                                  double& radius) {
  const GridHits hits = radius_candidates(grid, origin.lat, origin.lon, radius);
  const Step::StDWithin reach{origin.lat, origin.lon, radius};
  const RadiusTest test(reach);
  MemberReader reader(db, kGeometryMember);
  // What is known of a candidate's distance: a bound below it; a point's distance from its meta,
  // which its payload has yet to confirm; or the distance the ordering measures.
  enum class Known : std::uint8_t { Bound, FromMeta, Measured };
  // (distance, what it is, index in hits), nearest on top.
  using Pending = std::tuple<double, Known, std::size_t>;
  const auto farther = [](const Pending& a, const Pending& b) { return std::get<0>(a) > std::get<0>(b); };
  std::priority_queue<Pending, std::vector<Pending>, decltype(farther)> pending(farther);
  const auto offer = [&](double distance, Known known, std::size_t i) {
    // No distance (NaN) and the largest one follow every measured member: they never settle the
    // first k here.
    if (distance < kNoDistance) pending.emplace(distance, known, i);
  };
  // What lies surely beyond the radius is passed over: k members nearer settle the answer, fewer
  // send the search wider.
  for (std::size_t i = 0; i < hits.ids.size(); ++i) {
    const SpatialMeta& m = hits.metas[i];
    if (is_point(m)) {
      if (!test.surely_beyond(m.bbox_min_lat, m.bbox_min_lon))
        offer(test.lower_bound(m.bbox_min_lat, m.bbox_min_lon), Known::Bound, i);
    } else if (!hull_beyond(m, reach)) {
      offer(hull_lower_bound(m, reach), Known::FromMeta, i);
    }
  }
  // Membership and payloads are read only for the candidates that come up before the k-th.
  std::vector<Measured> ordered;
  while (!pending.empty()) {
    const auto [distance, known, i] = pending.top();
    if (ordered.size() >= k && distance > ordered[k - 1].distance) break;
    pending.pop();
    const NodeId id = hits.ids[i];
    switch (known) {
      case Known::Bound: {
        const SpatialMeta& m = hits.metas[i];
        offer(vincenty_distance(m.bbox_min_lat, m.bbox_min_lon, origin.lat, origin.lon), Known::FromMeta, i);
        break;
      }
      case Known::FromMeta: {
        const NodeView node = db.node_data(id);
        if (!node || seahash(node->collection) != collection) break;
        // A point whose geometry member has vertices was placed by it: each of them is the meta's
        // point, so its distance is the ordering's. Without them the ordering finds none.
        const SpatialMeta& m = hits.metas[i];
        if (is_point(m)) {
          const json::Value* geometry = reader.read(id) ? reader.value(0) : nullptr;
          if (geometry != nullptr && geometry_has_vertices(*geometry)) ordered.push_back(Measured{distance, id});
          break;
        }
        const double measured = ordering_distance(reader, id, origin);
        if (measured == distance) {
          ordered.push_back(Measured{distance, id});
        } else {
          offer(measured, Known::Measured, i);
        }
        break;
      }
      case Known::Measured: ordered.push_back(Measured{distance, id}); break;
    }
  }
  if (ordered.size() < k) {
    radius = radius > 0 ? 4 * radius : 1;
    return std::nullopt;
  }
  if (!(ordered[k - 1].distance <= radius)) {
    radius = ordered[k - 1].distance;
    return std::nullopt;
  }
  return ties_in_member_order(db, collection, ordered, k);
}

// The few live members of the collection in `found`, in member order. The member list is the
// files' members in row order, then those written since the open (collection_members_of): the
// file ones are ordered by their rows and only the members written since are listed.
std::vector<NodeId> in_member_order(const Database& db, std::uint64_t collection, const std::vector<NodeId>& found) {
  if (db.topology().files() == nullptr) {
    const IdListView members = db.collection_members_of(collection);
    std::vector<NodeId> ids(members.ids().begin(), members.ids().end());
    retain_among(ids, found);
    return ids;
  }
  std::vector<std::pair<std::uint64_t, NodeId>> file_rows;
  for (NodeId id : found) {
    if (db.nodes().contains(id)) continue;
    if (const std::optional<std::uint64_t> row = topology_live_row(db, id)) file_rows.emplace_back(*row, id);
  }
  std::sort(file_rows.begin(), file_rows.end());
  std::vector<NodeId> ids;
  ids.reserve(found.size());
  for (const auto& [row, id] : file_rows) ids.push_back(id);
  if (const IdSequence* written = db.nodes().members(collection)) {
    std::vector<NodeId> later(written->begin(), written->end());
    retain_among(later, found);
    ids.insert(ids.end(), later.begin(), later.end());
  }
  return ids;
}

std::vector<NodeId> ties_in_member_order(const Database& db, std::uint64_t collection,
                                         const std::vector<Measured>& ordered, std::uint64_t k) {
  std::vector<NodeId> ids;
  for (std::size_t from = 0; from < ordered.size() && ids.size() < k;) {
    std::size_t to = from + 1;
    while (to < ordered.size() && ordered[to].distance == ordered[from].distance) ++to;
    if (to - from == 1) {
      ids.push_back(ordered[from].id);
    } else {
      std::vector<NodeId> tied;
      for (std::size_t i = from; i < to; ++i) tied.push_back(ordered[i].id);
      for (NodeId id : in_member_order(db, collection, tied)) ids.push_back(id);
    }
    from = to;
  }
  if (ids.size() > k) ids.resize(static_cast<std::size_t>(k));
  return ids;
}

}  // namespace

void apply_spatial_step(EvalFrame& f, const Step& step, const StepMark& mark) {
  std::visit(SpatialArm{f, mark, mark.grid}, step.v);
}

std::vector<NodeId> nearest_collection_members(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                               double lat, double lon, std::uint64_t k) {
  const ScoreExpr::StDistance origin{std::string(kGeometryMember), lat, lon};
  // The k-th nearest centroid gives a first radius: a point's centroid is its vertex, and a few
  // wider searches settle what a radius too short misses. A shortfall (members without a geometry,
  // distances that are not numbers) is settled by measuring every member.
  const std::vector<KnnCandidate> seeds = nearest_centroids(db, grid, collection, lat, lon, k);
  if (seeds.size() < k) return nearest_by_scan(db, collection, origin, k);
  // Slack for the last bits the order of Vincenty's arguments may change.
  double radius = seeds[static_cast<std::size_t>(k) - 1].distance * (1 + 1e-9) + 1e-6;
  constexpr int kSearches = 4;
  for (int i = 0; i < kSearches && radius < kNoDistance; ++i) {
    if (std::optional<std::vector<NodeId>> ids = nearest_within(db, grid, collection, origin, k, radius)) return *ids;
  }
  return nearest_by_scan(db, collection, origin, k);
}

std::vector<NodeId> point_containing_members(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                             double lat, double lon) {
  std::size_t count = 0;
  std::vector<NodeId> containing = containing_nodes(db, grid, lat, lon, count);
  std::erase_if(containing, [&](NodeId id) {
    const NodeView node = db.node_data(id);
    return !node || seahash(node->collection) != collection;
  });
  if (containing.size() <= 1) return containing;
  return in_member_order(db, collection, containing);
}

bool spatial_timing_on() { return timing_on(); }

std::string format_elapsed(std::uint64_t ns) {
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const Unit& unit : kUnits) {
    if (ns < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(ns / unit.size);
    if (unit.digits > 0 && ns % unit.size != 0) {
      std::string fraction = std::to_string(ns % unit.size);
      fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

}  // namespace varnoke
