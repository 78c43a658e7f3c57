// Shortest paths (SELECT ... FROM MATCH SHORTEST) and queries over several FROM items.
#pragma once

#include <optional>
#include <vector>

#include "exec/hit_row.h"
#include "plan/row_expr.h"
#include "sql/shortest_query.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

// Breadth-first over outgoing edges of the hop's type, within its hop bound, from every node the
// start names (in member order) to the nearest node the end names; ties go to the path found first
// in adjacency order. Binds the two end variables to the path's end nodes' payloads and the path
// variable to {"length", "nodes", "relationships"}. None for an end naming no node (with a warning
// on standard error), no end reached, end nodes failing their conditions or a path failing a
// quantified condition.
std::optional<BindingRow> execute_shortest(const Database& db, const sql::ShortestQuery& query);

// The result rows of a SHORTEST query: at most one.
std::vector<HitRow> resolve_shortest(const Database& db, const sql::ShortestQuery& query);

// The cross product of the items' binding rows, filtered, projected, ordered and limited. Throws
// SqlError when the product outgrows the expansion budget.
std::vector<HitRow> execute_multi_from(const Database& db, const sql::MultiFromQuery& query);

// Whether the route a MATCH item of the query runs by narrows the nodes of a condition through an
// ordered index (an item runs only while the items before it have rows).
bool multi_from_narrows_by_index(const Database& db, const sql::MultiFromQuery& query);

}  // namespace varnoke::graph
