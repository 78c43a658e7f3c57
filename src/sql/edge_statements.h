// INSERT, DELETE and UPDATE of edges written as ('from/slug')-[:type {props}]->('to/slug'). DELETE
// and UPDATE must end at the end of the text, like their node forms: a misspelt WHERE is refused
// rather than read as "every edge of the triple".
#pragma once

#include "sql/statements.h"

namespace varnoke::sql {

class Parser;

// Positioned on the "(" after INSERT / DELETE.
Statement parse_edge_insert(Parser& p);
Statement parse_edge_delete(Parser& p);
// Positioned on UPDATE.
Statement parse_edge_update(Parser& p);

}  // namespace varnoke::sql
