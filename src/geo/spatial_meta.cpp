/*
 * Converts SpatialMeta to and from JSON. Reading branches on the value's kind: arrays are taken by
 * position and objects by name, and both paths gather six doubles in kFields order before building
 * the struct. Writing pairs the same names with the members in that order, so kFields, the
 * struct's declaration and the array in write_json must change together.
 */
#include "geo/spatial_meta.h"

#include <array>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace varnoke {
namespace {

constexpr std::array<std::string_view, 6> kFields = {"centroid_lat", "centroid_lon", "bbox_min_lat",
                                                     "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};
constexpr std::string_view kExpecting = "struct SpatialMeta";

// Names the offending value for an error message. Scalars show their content, while arrays and
// objects give just their kind, so the text does not grow with their size.
std::string describe(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::UInt:
    case json::Kind::Int: return "integer `" + json::to_string(value) + "`";
    case json::Kind::Double: return "floating point `" + json::to_string(value) + "`";
    case json::Kind::String: {
      std::string text = "string ";
      json::write_string(value.as_string(), text);
      return text;
    }
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

// Being noreturn lets the default branch of from_json end here without a return value.
[[noreturn]] void invalid_type(const json::Value& value, std::string_view expected) {
  throw JsonError("invalid type: " + describe(value) + ", expected " + std::string(expected), 0, 0);
}

double number_of(const json::Value& value) {
  if (!value.is_number()) invalid_type(value, "f64");
  return value.as_f64();
}

// Aggregate initialization goes by position; since all six members are doubles, a reordered struct
// would still compile and silently swap values.
SpatialMeta from_numbers(const std::array<double, 6>& v) { return {v[0], v[1], v[2], v[3], v[4], v[5]}; }

SpatialMeta from_array(const json::Array& items) {
  // Checked before the loop, which indexes items up to 5; seven numbers are rejected, not cut to
  // six.
  if (items.size() != kFields.size()) {
    throw JsonError(
        "invalid length " + std::to_string(items.size()) + ", expected " + std::string(kExpecting) + " with 6 elements",
        0, 0);
  }
  std::array<double, 6> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = number_of(items[i]);
  return from_numbers(v);
}

SpatialMeta from_object(const json::Object& members) {
  std::array<double, 6> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Lookup follows kFields order, so `{}` reports centroid_lat as missing. A member present but
    // null gets past this check and fails in number_of.
    const auto* field = members.find(kFields[i]);
    if (field == nullptr) throw JsonError("missing field `" + std::string(kFields[i]) + "`", 0, 0);
    v[i] = number_of(*field);
  }
  return from_numbers(v);
}

}  // namespace

std::optional<SpatialMeta> SpatialMeta::from_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return std::nullopt;
    case json::Kind::Array: return from_array(value.as_array());
    case json::Kind::Object: return from_object(value.as_object());
    default: invalid_type(value, kExpecting);
  }
}

void SpatialMeta::write_json(std::string& out) const {
  const std::array<double, 6> v = {centroid_lat, centroid_lon, bbox_min_lat, bbox_min_lon, bbox_max_lat, bbox_max_lon};
  out.push_back('{');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(kFields[i], out);
    out.push_back(':');
    json::write_f64(v[i], out);
  }
  out.push_back('}');
}

}  // namespace varnoke
