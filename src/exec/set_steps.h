// NOT, OR and the set operations. WhereNot and WhereOr test each node with node_matches_step;
// Intersect, Union and Subtract combine the current set with a sub-pipeline evaluated in a fresh frame.
#pragma once

#include "common/json_value.h"
#include "common/node_id.h"

namespace varnoke {

class Database;
struct EvalFrame;
struct Step;

// The truth of a condition step for one stored node (its payload read once).
bool node_matches_step(const Database& db, NodeId id, const Step& step);
// The same for a JSON value in hand, its fields looked up with the same rules (HAVING rows).
bool value_matches_step(const Step& step, const json::Value& value);

// WhereNot and WhereOr: keep, in order and with duplicates, the ids for which the step holds.
void apply_condition_step(EvalFrame& frame, const Step& step);
// Intersect, Union and Subtract.
void apply_set_step(EvalFrame& frame, const Step& step);

}  // namespace varnoke
