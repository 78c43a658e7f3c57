// Field access on stored payload bytes (JSON text or packed) for the query executors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnoke {

namespace json {
class Value;
class Object;
}  // namespace json
class Database;

// The value of one top-level field; none when absent, for a payload of kind None, or unreadable.
std::optional<json::Value> payload_field_value(const Database& db, std::string_view bytes, std::string_view name);
// The values of the named top-level fields that are present, by name.
json::Object payload_field_values(const Database& db, std::string_view bytes, std::span<const std::string> names);

}  // namespace varnoke
