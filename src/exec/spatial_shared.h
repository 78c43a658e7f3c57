// What the files of the spatial steps share: the frame filters over every node or over the grid's
// candidates, the grid's candidates for a radius, the radius and hull tests from a node's grid meta
// (inline: they run per candidate), the point containment the filter and the Containing route both
// use, and the measure filters the step dispatch calls.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/flat_table.h"
#include "common/node_id.h"
#include "core/database.h"
#include "exec/frame.h"
#include "geo/arc_hull.h"
#include "geo/geodesic.h"
#include "geo/grid.h"
#include "plan/step.h"

namespace varnoke {

inline constexpr double kDegToRad = 0.017453292519943295;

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

// The grid's candidates within `radius_m` metres of (lat, lon), by box. The box wraps at +-180 and
// spans every longitude near a pole (see SpatialGrid::query_around).
GridHits radius_candidates(const SpatialGrid& grid, double lat, double lon, double radius_m);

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

// Whether nothing of the node's hull (arc_hull.h) lies within the radius: a lower bound on every
// distance the exact test can measure (polygon edges on the sphere, a centroid on the ellipsoid)
// exceeds it. Latitudes past the poles are left to the exact test.
inline bool hull_beyond(const SpatialMeta& m, const Step::StDWithin& s) {
  if (!(m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90 && std::fabs(s.lat) <= 90)) return false;
  constexpr double kRounding = 1 - 1e-9;
  return kShortestRadius * angle_to_hull(arc_hull(m), s.lat, s.lon) * kRounding > s.radius_m;
}

// The bound hull_beyond compares with the radius: no vertex of the node lies nearer (0 where the
// bound does not hold).
inline double hull_lower_bound(const SpatialMeta& m, const Step::StDWithin& s) {
  if (!(m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90 && std::fabs(s.lat) <= 90)) return 0;
  constexpr double kRounding = 1 - 1e-9;
  return kShortestRadius * angle_to_hull(arc_hull(m), s.lat, s.lon) * kRounding;
}

inline bool is_point(const SpatialMeta& m) {
  return m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon;
}

// The grid's candidates for the point that contain it, each once. A node with polygons has a box,
// and the grid lists every box that holds the point among the candidates: no other node passes.
std::vector<NodeId> containing_nodes(const Database& db, const SpatialGrid& grid, double lat, double lon,
                                     std::size_t& candidate_count);

// Keeps, in order and with duplicates, the ids of `ids` among the few of `keep`: no lookup per id
// when `keep` holds none or one.
void retain_among(std::vector<NodeId>& ids, const std::vector<NodeId>& keep);

// The measure filters (spatial_measures.cpp): the nodes whose named member measures past the step's
// bound.
void apply_distance(EvalFrame& f, const SpatialGrid* grid, const Step::StDistance& s);
void apply_length(EvalFrame& f, const Step::StLength& s);
void apply_perimeter(EvalFrame& f, const Step::StPerimeter& s);
void apply_area(EvalFrame& f, const Step::StArea& s);

}  // namespace varnoke
