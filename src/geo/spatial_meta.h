// SpatialMeta: the centroid and bounding box of a node's geometry, kept per node record, in the
// snapshot and in the spatial files. Lean on purpose: node records include it.
#pragma once

#include <optional>
#include <string>

namespace varnoke {

namespace json {
class Value;
}

struct SpatialMeta {
  double centroid_lat = 0;  // mean vertex latitude, degrees
  double centroid_lon = 0;  // mean vertex longitude
  double bbox_min_lat = 0;
  double bbox_min_lon = 0;
  double bbox_max_lat = 0;
  double bbox_max_lon = 0;

  bool operator==(const SpatialMeta&) const = default;

  // The snapshot form. null gives none; an object holding the six fields by name (any order, other
  // members ignored) or an array of exactly six numbers gives one. Anything else throws JsonError
  // (expected "struct SpatialMeta", or "struct SpatialMeta with 6 elements" for a wrong length).
  static std::optional<SpatialMeta> from_json(const json::Value& value);

  // Appends the object form, members in field order (not sorted), numbers in the engine's float
  // format.
  void write_json(std::string& out) const;
};

}  // namespace varnoke
