#include "geo/planar.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace varnoke {
namespace {

// Zero when a, b and c lie on one line; the sign tells on which side of a→b c lies.
double orient(LatLon a, LatLon b, LatLon c) {
  return (b.lat - a.lat) * (c.lon - a.lon) - (b.lon - a.lon) * (c.lat - a.lat);
}

bool in_closed_box(LatLon p, LatLon a, LatLon b) {
  return std::min(a.lat, b.lat) <= p.lat && p.lat <= std::max(a.lat, b.lat) && std::min(a.lon, b.lon) <= p.lon &&
         p.lon <= std::max(a.lon, b.lon);
}

bool opposite_signs(double x, double y) { return x != 0 && y != 0 && (x > 0) != (y > 0); }

// The even-odd interior of the area, its boundary aside.
bool area_holds(const Area& area, LatLon p) {
  return ring_contains_point(area.outer, p.lat, p.lon) &&
         std::none_of(area.holes.begin(), area.holes.end(),
                      [&](const Ring& hole) { return ring_contains_point(hole, p.lat, p.lon); });
}

// f(a, b) for each edge of each ring of the area, the closing one included, until f answers false;
// whether every call answered true.
template <class F>
bool every_edge(const Area& area, F&& f) {
  const auto ring_edges = [&](std::span<const LatLon> ring) {
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      if (!f(ring[j], ring[i])) return false;
    }
    return true;
  };
  return ring_edges(area.outer) &&
         std::all_of(area.holes.begin(), area.holes.end(), [&](const Ring& hole) { return ring_edges(hole); });
}

// Where v falls along p→q (0 at p, 1 at q), v on the line through them.
double along(LatLon p, LatLon q, LatLon v) {
  const double dlat = q.lat - p.lat;
  const double dlon = q.lon - p.lon;
  return ((v.lat - p.lat) * dlat + (v.lon - p.lon) * dlon) / (dlat * dlat + dlon * dlon);
}

LatLon at(LatLon p, LatLon q, double t) { return LatLon{p.lat + t * (q.lat - p.lat), p.lon + t * (q.lon - p.lon)}; }

// The segment p→q (p != q) lies in the area. It may not cross an edge; it is cut where a vertex of
// the area lies on it, and each piece between the cuts either runs along an edge or lies wholly
// inside or wholly outside, as its middle does.
bool area_covers_segment(const Area& area, LatLon p, LatLon q) {
  std::vector<double> cuts;
  std::vector<std::pair<double, double>> on_edges;
  const bool uncrossed = every_edge(area, [&](LatLon a, LatLon b) {
    const double da = orient(p, q, a);
    const double db = orient(p, q, b);
    if (opposite_signs(da, db) && opposite_signs(orient(a, b, p), orient(a, b, q))) return false;
    if (da != 0) return true;
    const double ta = along(p, q, a);
    if (in_closed_box(a, p, q) && ta > 0 && ta < 1) cuts.push_back(ta);
    if (db == 0) on_edges.emplace_back(std::minmax(ta, along(p, q, b)));
    return true;
  });
  if (!uncrossed) return false;
  if (cuts.empty() && on_edges.empty()) return area_holds(area, at(p, q, 0.5));
  cuts.push_back(0);
  cuts.push_back(1);
  std::sort(cuts.begin(), cuts.end());
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    if (!(cuts[i - 1] < cuts[i])) continue;
    const double middle = cuts[i - 1] + (cuts[i] - cuts[i - 1]) / 2;
    const bool on_edge = std::any_of(on_edges.begin(), on_edges.end(),
                                     [&](const auto& span) { return span.first < middle && middle < span.second; });
    if (!on_edge && !area_holds(area, at(p, q, middle))) return false;
  }
  return true;
}

// A point inside the ring's region, away from its boundary: the middle of the widest stretch inside
// it along the latitude halfway between its two lowest. None for a ring without area.
std::optional<LatLon> inner_point(std::span<const LatLon> ring) {
  if (ring.size() < 3) return std::nullopt;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double lowest = kNone;
  double next = kNone;
  for (const LatLon& v : ring) {
    if (v.lat < lowest) {
      next = lowest;
      lowest = v.lat;
    } else if (lowest < v.lat && v.lat < next) {
      next = v.lat;
    }
  }
  const double lat = lowest + (next - lowest) / 2;
  if (!(lowest < lat && lat < next)) return std::nullopt;
  std::vector<double> crossings;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[j];
    if ((lat < a.lat) == (lat < b.lat)) continue;
    const double lon = (lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat) + a.lon;
    if (std::isfinite(lon)) crossings.push_back(lon);
  }
  std::sort(crossings.begin(), crossings.end());
  std::optional<LatLon> widest;
  double width = 0;
  for (std::size_t i = 1; i < crossings.size(); i += 2) {
    if (crossings[i] - crossings[i - 1] > width) {
      width = crossings[i] - crossings[i - 1];
      widest = LatLon{lat, crossings[i - 1] + width / 2};
    }
  }
  return widest;
}

}  // namespace

bool segments_meet(LatLon s, LatLon r, LatLon q, LatLon p) {
  const double d1 = orient(s, r, q);
  const double d2 = orient(s, r, p);
  const double d3 = orient(q, p, s);
  const double d4 = orient(q, p, r);
  if (opposite_signs(d1, d2) && opposite_signs(d3, d4)) return true;
  return (d1 == 0 && in_closed_box(q, s, r)) || (d2 == 0 && in_closed_box(p, s, r)) ||
         (d3 == 0 && in_closed_box(s, q, p)) || (d4 == 0 && in_closed_box(r, q, p));
}

bool ring_contains_point(std::span<const LatLon> ring, double lat, double lon) {
  const std::size_t n = ring.size();
  if (n < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const LatLon& pi = ring[i];
    const LatLon& pj = ring[j];
    if ((lat < pi.lat) != (lat < pj.lat) && lon < (lat - pi.lat) * (pj.lon - pi.lon) / (pj.lat - pi.lat) + pi.lon) {
      inside = !inside;
    }
  }
  return inside;
}

bool shape_contains_point(const Shape& shape, double lat, double lon) {
  return !shape.empty() && area_holds(area_of(shape), LatLon{lat, lon});
}

bool area_covers_path(const Area& area, std::span<const LatLon> path, bool closed) {
  if (path.empty()) return true;
  if (area.outer.size() < 3) return false;
  const LatLon first = path.front();
  if (std::all_of(path.begin(), path.end(), [&](const LatLon& v) { return v == first; })) {
    return area_holds(area, first);
  }
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!(path[i - 1] == path[i]) && !area_covers_segment(area, path[i - 1], path[i])) return false;
  }
  return !closed || path.back() == first || area_covers_segment(area, path.back(), first);
}

bool area_covers_ring(const Area& area, std::span<const LatLon> ring) {
  if (!area_covers_path(area, ring, true)) return false;
  // The ring does not enter a hole, so each hole lies wholly inside its region or wholly outside.
  return std::none_of(area.holes.begin(), area.holes.end(), [&](const Ring& hole) {
    const std::optional<LatLon> inner = inner_point(hole);
    return inner && ring_contains_point(ring, inner->lat, inner->lon);
  });
}

}  // namespace varnoke
