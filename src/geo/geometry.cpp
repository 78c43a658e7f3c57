/*
 * Turns GeoJSON-style JSON into positions, rings, polygons and a bounding box with a centre.
 * Reading is lenient: a malformed position, or a list that is not an array, is passed over rather
 * than reported, so bad input shows up as fewer or empty results. A few nested visitors walk the
 * coordinates by geometry type, and the vertex list, the vertex test and the box are all built on
 * that one walk. The functions that take a payload first choose its geometry with find_geometry,
 * so they all speak of the same member.
 */
#include "geo/geometry.h"

#include <algorithm>
#include <string_view>

namespace varnoke {
namespace {

// [lon, lat, ...] with two numbers in front; anything else is not a position.
std::optional<LatLon> position_of(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  const auto& items = value.as_array();
  if (items.size() < 2 || !items[0].is_number() || !items[1].is_number()) return std::nullopt;
  // GeoJSON puts longitude first and LatLon latitude first, so the two swap here: [13.4, 52.5]
  // becomes lat 52.5, lon 13.4. Further items, such as an altitude, are ignored.
  return LatLon{items[1].as_f64(), items[0].as_f64()};
}

// The visitors below call f(LatLon) for each position, in document order, without allocating.
template <class F>
void visit_positions(const json::Array& positions, F& f) {
  for (const auto& item : positions) {
    // A skipped position leaves no gap: its neighbours become consecutive, and so the ends of one
    // segment.
    if (auto p = position_of(item)) f(*p);
  }
}

template <class F>
void visit_lists(const json::Array& lists, F& f) {
  for (const auto& list : lists) {
    if (list.is_array()) visit_positions(list.as_array(), f);
  }
}

template <class F>
void visit_polygons(const json::Array& polygons, F& f) {
  for (const auto& polygon : polygons) {
    if (polygon.is_array()) visit_lists(polygon.as_array(), f);
  }
}

// The geometry's "coordinates" when its "type" is a string; nullptr otherwise.
const json::Value* coordinates_of(const json::Value& geometry, std::string_view& type) {
  const auto* t = geometry.get("type");
  const auto* coordinates = geometry.get("coordinates");
  // Only the presence of the coordinates is tested, not their kind, so callers check for an array
  // themselves. On nullptr `type` stays unset.
  if (t == nullptr || !t->is_string() || coordinates == nullptr) return nullptr;
  type = t->as_string();
  return coordinates;
}

template <class F>
void visit_vertices(const json::Value& geometry, F&& f) {
  std::string_view type;
  const auto* coordinates = coordinates_of(geometry, type);
  if (coordinates == nullptr) return;
  if (type == "Point") {
    // A Point's coordinates are themselves one position, one level shallower than the lists below.
    if (auto p = position_of(*coordinates)) f(*p);
    return;
  }
  if (!coordinates->is_array()) return;
  const auto& items = coordinates->as_array();
  if (type == "LineString" || type == "MultiPoint") {
    visit_positions(items, f);
  } else if (type == "Polygon" || type == "MultiLineString") {
    visit_lists(items, f);
  } else if (type == "MultiPolygon") {
    visit_polygons(items, f);
  }
}

// Walks every vertex even after the first is found, so the cost grows with the geometry.
bool has_vertices(const json::Value& geometry) {
  bool any = false;
  visit_vertices(geometry, [&](LatLon) { any = true; });
  return any;
}

// A ring read from a polygon's first element: its positions when it is an array.
Ring ring_from(const json::Value& value) { return value.is_array() ? geojson_positions(value.as_array()) : Ring{}; }

}  // namespace

std::vector<LatLon> geojson_positions(const json::Array& positions) {
  std::vector<LatLon> out;
  out.reserve(positions.size());
  // Named because the inner visitors take their callable by non-const reference, which a temporary
  // lambda cannot bind to.
  auto push = [&](LatLon p) { out.push_back(p); };
  visit_positions(positions, push);
  return out;
}

std::vector<Ring> geojson_outer_rings(const json::Array& polygons) {
  std::vector<Ring> rings;
  for (const auto& polygon : polygons) {
    // An empty or non-array polygon is dropped, so ring i need not belong to polygon i. One whose
    // first element is not an array still adds an empty ring.
    if (polygon.is_array() && !polygon.as_array().empty()) rings.push_back(ring_from(polygon.as_array().front()));
  }
  return rings;
}

std::vector<LatLon> geometry_vertices(const json::Value& geometry) {
  std::vector<LatLon> out;
  visit_vertices(geometry, [&](LatLon p) { out.push_back(p); });
  return out;
}

bool geometry_has_vertices(const json::Value& geometry) { return has_vertices(geometry); }

std::vector<Ring> geometry_polygons(const json::Value& geometry) {
  std::string_view type;
  const auto* coordinates = coordinates_of(geometry, type);
  if (coordinates == nullptr || !coordinates->is_array()) return {};
  const auto& items = coordinates->as_array();
  if (type == "Polygon" && !items.empty()) return {ring_from(items.front())};
  if (type == "MultiPolygon") return geojson_outer_rings(items);
  return {};
}

std::vector<Shape> geometry_shapes(const json::Value& geometry) {
  std::string_view type;
  const auto* coordinates = coordinates_of(geometry, type);
  if (coordinates == nullptr || !coordinates->is_array()) return {};
  const auto& items = coordinates->as_array();
  const auto shape_of = [](const json::Array& rings) {
    Shape shape;
    shape.reserve(rings.size());
    // An unreadable ring stays as an empty one: dropping it would move a hole to the front, where
    // the outer ring belongs.
    for (const auto& ring : rings) shape.push_back(ring_from(ring));
    return shape;
  };
  if (type == "Polygon" && !items.empty()) return {shape_of(items)};
  if (type != "MultiPolygon") return {};
  std::vector<Shape> shapes;
  for (const auto& polygon : items) {
    if (polygon.is_array() && !polygon.as_array().empty()) shapes.push_back(shape_of(polygon.as_array()));
  }
  return shapes;
}

GeometryParts geometry_parts(const json::Value& geometry) {
  std::string_view type;
  const auto* coordinates = coordinates_of(geometry, type);
  GeometryParts parts;
  if (coordinates == nullptr) return parts;
  if (type == "Point" || type == "MultiPoint") {
    parts.points = geometry_vertices(geometry);
  } else if (type == "LineString" && coordinates->is_array()) {
    parts.lines.push_back(geojson_positions(coordinates->as_array()));
  } else if (type == "MultiLineString" && coordinates->is_array()) {
    for (const auto& line : coordinates->as_array()) {
      if (line.is_array()) parts.lines.push_back(geojson_positions(line.as_array()));
    }
  } else {
    // Polygon and MultiPolygon come here; any other type yields no shapes, hence empty parts.
    parts.shapes = geometry_shapes(geometry);
  }
  return parts;
}

// The result points into `payload` and lives no longer than it does. Only direct members are
// looked at, and the payload itself is not tried as a geometry.
const json::Value* find_geometry(const json::Value& payload) {
  if (!payload.is_object()) return nullptr;
  const auto& members = payload.as_object();
  // The member of the reserved name wins wherever it stands, but only if it has a vertex;
  // otherwise the first other object member with one is taken.
  if (const auto* named = members.find(kGeometryMember); named != nullptr && has_vertices(*named)) return named;
  for (const auto& member : members) {
    if (member.name != kGeometryMember && member.value.is_object() && has_vertices(member.value)) return &member.value;
  }
  return nullptr;
}

std::vector<Ring> payload_polygons(const json::Value& payload) {
  const auto* geometry = find_geometry(payload);
  return geometry == nullptr ? std::vector<Ring>{} : geometry_polygons(*geometry);
}

std::vector<Shape> payload_shapes(const json::Value& payload) {
  const auto* geometry = find_geometry(payload);
  return geometry == nullptr ? std::vector<Shape>{} : geometry_shapes(*geometry);
}

std::optional<LatLon> geometry_centroid(const json::Value& payload) {
  auto meta = spatial_meta_of(payload);
  if (!meta) return std::nullopt;
  return LatLon{meta->centroid_lat, meta->centroid_lon};
}

// The centre is the plain mean of the vertices, holes and a ring's repeated closing position
// included: latitudes 0, 0, 4, 4, 0 give 8 / 5 = 1.6.
std::optional<SpatialMeta> spatial_meta_of(const json::Value& payload) {
  const auto* geometry = find_geometry(payload);
  if (geometry == nullptr) return std::nullopt;
  std::size_t count = 0;
  double sum_lat = 0;
  double sum_lon = 0;
  SpatialMeta meta;
  visit_vertices(*geometry, [&](LatLon p) {
    // The first vertex seeds the box, since a fixed starting value could stretch it to where no
    // vertex lies. Longitudes are compared as plain numbers: 170 and -170 give a box 340 degrees
    // wide, which arc_hull treats as reaching every longitude.
    if (count == 0) {
      meta.bbox_min_lat = meta.bbox_max_lat = p.lat;
      meta.bbox_min_lon = meta.bbox_max_lon = p.lon;
    }
    ++count;
    sum_lat += p.lat;
    sum_lon += p.lon;
    meta.bbox_min_lat = std::min(meta.bbox_min_lat, p.lat);
    meta.bbox_max_lat = std::max(meta.bbox_max_lat, p.lat);
    meta.bbox_min_lon = std::min(meta.bbox_min_lon, p.lon);
    meta.bbox_max_lon = std::max(meta.bbox_max_lon, p.lon);
  });
  if (count == 0) return std::nullopt;
  meta.centroid_lat = sum_lat / static_cast<double>(count);
  meta.centroid_lon = sum_lon / static_cast<double>(count);
  return meta;
}

}  // namespace varnoke
