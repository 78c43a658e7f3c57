// The spatial filters: within a radius, containing a point, and within / containing / meeting a
// polygon, with and without the grid; the dispatch of every spatial step (the measures are in
// spatial_measures.cpp); the timing lines of a containment filter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <variant>

#include "common/json_value.h"
#include "common/utf8.h"
#include "exec/access_path.h"
#include "exec/spatial_shared.h"
#include "exec/spatial_steps.h"
#include "geo/geometry.h"

namespace varnoke {

namespace {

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

// ---- StDWithin -------------------------------------------------------------------------------

bool dwithin_payload_test(const Database& db, NodeId id, const Step::StDWithin& s) {
  const std::optional<json::Value> payload = db.node_payload_value(id);
  if (!payload) return false;
  const json::Value* geometry = find_geometry(*payload);
  return geometry != nullptr && parts_within_distance(geometry_parts(*geometry), s.lat, s.lon, s.radius_m);
}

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
    return shapes_within_distance(*shapes, s.lat, s.lon, s.radius_m);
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
  void operator()(const Step::StLength& s) const { apply_length(f, s); }
  void operator()(const Step::StPerimeter& s) const { apply_perimeter(f, s); }
  void operator()(const Step::StArea& s) const { apply_area(f, s); }
  template <class T>
  void operator()(const T&) const {}
};

}  // namespace

GridHits radius_candidates(const SpatialGrid& grid, double lat, double lon, double radius_m) {
  const auto [dlat, dlon] = search_box(lat, radius_m);
  return grid.query_around(lat, lon, dlat, dlon);
}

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

void retain_among(std::vector<NodeId>& ids, const std::vector<NodeId>& keep) {
  if (keep.empty()) return ids.clear();
  if (keep.size() == 1) return static_cast<void>(std::erase_if(ids, [&](NodeId id) { return id != keep.front(); }));
  retain_in_set(ids, FlatSet<NodeId>(keep.begin(), keep.end()));
}

void apply_spatial_step(EvalFrame& f, const Step& step, const StepMark& mark) {
  std::visit(SpatialArm{f, mark, mark.grid}, step.v);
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
