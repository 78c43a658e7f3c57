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

// The values of the named top-level fields that are present, by name.
json::Object payload_field_values(const Database& db, std::string_view bytes, std::span<const std::string> names);

}  // namespace varnoke
