// The engine's edge row: what the edge listings and path queries hand to the binding, which turns
// each row into an EdgeHit (without `type_hash`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_value.h"

namespace varnoke {

struct EdgeRow {
  std::optional<std::string> from;       // source slug
  std::optional<std::string> to;         // target slug
  std::optional<std::string> edge_type;  // edge type name
  std::optional<json::Value> meta;
  std::uint64_t type_hash = 0;  // SeaHash of the edge type name
};

}  // namespace varnoke
