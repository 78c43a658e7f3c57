// The result row of every query: a node's slug and id with its payload or projected columns, or a
// grouped / aggregate / MATCH row with an empty slug and id 0.
#pragma once

#include <optional>
#include <string>

#include "common/json_value.h"
#include "common/node_id.h"

namespace varnoke {

struct HitRow {
  std::string slug;                  // empty for rows that stand for no single node
  std::optional<json::Value> value;  // absent only when a whole-payload row's payload cannot be read
  NodeId node_id = 0;                // 0 where the slug is empty; never leaves the engine
  // The value's compact JSON text, set instead of `value` for a whole-payload row whose stored
  // text already is that text (it then goes to the caller without a parse and a rewrite).
  std::optional<std::string> text;
};

}  // namespace varnoke
