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

// The edges of a ring, the closing one included, as (lower end, upper end) by latitude then
// longitude, so that an edge two rings share reads the same from both.
template <class F>
void for_each_edge(std::span<const LatLon> ring, F&& f) {
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const LatLon a = ring[j];
    const LatLon b = ring[i];
    const bool ordered = a.lat < b.lat || (a.lat == b.lat && a.lon <= b.lon);
    f(ordered ? a : b, ordered ? b : a);
  }
}

// The longitudes, ascending, where the ring's edges cross latitude `lat`, which no vertex has: the
// region of the ring (even-odd) along it runs from the first to the second, the third to the
// fourth, and so on.
void crossings_at(std::span<const LatLon> ring, double lat, std::vector<double>& out) {
  out.clear();
  if (ring.size() < 3) return;
  for_each_edge(ring, [&](LatLon low, LatLon high) {
    if (low.lat < lat && lat < high.lat)
      out.push_back(low.lon + (lat - low.lat) * (high.lon - low.lon) / (high.lat - low.lat));
  });
  std::sort(out.begin(), out.end());
}

using Spans = std::vector<std::pair<double, double>>;

// The spans of `a` outside every span of `b` (both ascending, disjoint).
Spans spans_less(const Spans& a, const Spans& b) {
  Spans out;
  for (auto [from, to] : a) {
    for (const auto& [cut_from, cut_to] : b) {
      if (cut_to <= from || cut_from >= to) continue;
      if (cut_from > from) out.emplace_back(from, cut_from);
      from = std::max(from, cut_to);
    }
    if (from < to) out.emplace_back(from, to);
  }
  return out;
}

Spans spans_of(const std::vector<double>& crossings) {
  Spans spans;
  for (std::size_t i = 1; i < crossings.size(); i += 2) spans.emplace_back(crossings[i - 1], crossings[i]);
  return spans;
}

// Whether the latitude `lat` of the ring's region lies in the union of the shapes: each span of
// the ring is held by the shapes' spans joined, where gaps narrower than `slack` (rounding of one
// edge read from two shapes) do not count.
bool union_holds_line(std::span<const Shape> shapes, std::span<const LatLon> ring, double lat, double slack) {
  std::vector<double> crossings;
  Spans held;
  for (const Shape& shape : shapes) {
    if (shape.empty()) continue;
    crossings_at(shape.front(), lat, crossings);
    Spans inside = spans_of(crossings);
    for (std::size_t h = 1; h < shape.size() && !inside.empty(); ++h) {
      crossings_at(shape[h], lat, crossings);
      inside = spans_less(inside, spans_of(crossings));
    }
    held.insert(held.end(), inside.begin(), inside.end());
  }
  std::sort(held.begin(), held.end());
  Spans joined;
  for (const auto& span : held) {
    if (!joined.empty() && span.first <= joined.back().second + slack) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  crossings_at(ring, lat, crossings);
  for (const auto& inside : spans_of(crossings)) {
    const bool covered = std::any_of(joined.begin(), joined.end(), [&](const auto& span) {
      return span.first <= inside.first + slack && inside.second - slack <= span.second;
    });
    if (!covered) return false;
  }
  return true;
}

// The query box of shapes_cover_region: the ring's latitudes and longitudes.
struct Box {
  double low;
  double high;
  double west;
  double east;

  bool holds(LatLon v) const { return low <= v.lat && v.lat <= high && west <= v.lon && v.lon <= east; }
  bool meets(LatLon a, LatLon b) const {
    return std::fmin(a.lat, b.lat) <= high && std::fmax(a.lat, b.lat) >= low && std::fmin(a.lon, b.lon) <= east &&
           std::fmax(a.lon, b.lon) >= west;
  }
};

// The latitudes where the arrangement of the rings' edges can change inside the box: the vertices
// and the crossings of two edges that lie in it, ascending, each once. What lies outside the box's
// longitudes moves no crossing inside them past another.
std::vector<double> turning_latitudes(const std::vector<std::span<const LatLon>>& rings, const Box& box) {
  std::vector<double> lats;
  std::vector<std::pair<LatLon, LatLon>> edges;
  for (std::span<const LatLon> ring : rings) {
    for (const LatLon& v : ring) {
      if (box.holds(v)) lats.push_back(v.lat);
    }
    if (ring.size() < 2) continue;
    for_each_edge(ring, [&](LatLon a, LatLon b) {
      if (box.meets(a, b)) edges.emplace_back(a, b);
    });
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    for (std::size_t j = i + 1; j < edges.size(); ++j) {
      const auto [s, r] = edges[i];
      const auto [q, p] = edges[j];
      const double ds = orient(q, p, s);
      const double dr = orient(q, p, r);
      if (!opposite_signs(ds, dr) || !opposite_signs(orient(s, r, q), orient(s, r, p))) continue;
      const double t = ds / (ds - dr);
      const LatLon crossing{s.lat + t * (r.lat - s.lat), s.lon + t * (r.lon - s.lon)};
      if (box.holds(crossing)) lats.push_back(crossing.lat);
    }
  }
  std::sort(lats.begin(), lats.end());
  lats.erase(std::unique(lats.begin(), lats.end()), lats.end());
  return lats;
}

}  // namespace

bool shapes_cover_region(std::span<const Shape> shapes, std::span<const LatLon> ring) {
  if (ring.size() < 3) return false;
  Box box{ring.front().lat, ring.front().lat, ring.front().lon, ring.front().lon};
  for (const LatLon& v : ring) {
    box = Box{std::fmin(box.low, v.lat), std::fmax(box.high, v.lat), std::fmin(box.west, v.lon),
              std::fmax(box.east, v.lon)};
  }
  if (!(box.low < box.high)) return false;
  std::vector<std::span<const LatLon>> rings{ring};
  for (const Shape& shape : shapes) {
    for (const Ring& r : shape) rings.emplace_back(r);
  }
  // Between two turning latitudes no edge meets another or ends inside the box, so the line halfway
  // between them stands for every line of that band.
  const std::vector<double> lats = turning_latitudes(rings, box);
  const double slack = std::fmax(1.0, std::fmax(std::fabs(box.west), std::fabs(box.east))) * 1e-12;
  for (std::size_t i = 1; i < lats.size(); ++i) {
    const double lat = lats[i - 1] + (lats[i] - lats[i - 1]) / 2;
    if (lats[i - 1] < lat && lat < lats[i] && !union_holds_line(shapes, ring, lat, slack)) return false;
  }
  return true;
}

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
