// MATCH (s:label) [WHERE s.f op v [AND ...]] INSERT (s)-[:type {props}]->(target): one edge from
// every node the source selects to one target node.
#pragma once

#include "sql/statements.h"

namespace varnoke::sql {

class Parser;

// Positioned on MATCH. Refuses what would link the wrong nodes: a source without a label, a
// comparison whose value is not a number, and a target (:label) without a text _key.
Statement parse_match_insert(Parser& p);

}  // namespace varnoke::sql
