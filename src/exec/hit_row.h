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
  // Set only for callers that asked for stored texts: `text` holds the payload's stored JSON text
  // as it is, and stored_payload_text(*text) gives what the row stands for.
  bool stored = false;
};

// How whole-payload rows carry a payload stored as JSON: as the row's compact text or value, or as
// the stored text itself, for a caller that makes it compact only when it is read.
enum class PayloadTexts { Compact, Stored };

}  // namespace varnoke
