// Ordered indexes narrowing the rows a MATCH condition tests on node values, and that test.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/flat_table.h"
#include "graph/expand.h"
#include "sql/match_query.h"

namespace varnoke::graph {

// A condition with a literal value and the position of its variable in the path rows.
using PlacedCond = std::pair<const sql::MatchCond*, std::size_t>;

// Drops the rows whose node, in a collection with an ordered index on a condition's field, is not
// among the ids that index gives for the condition. Those ids hold every node of the collection whose
// value passes the condition, so a dropped row would fail its value test too; the kept rows still
// need it. Nodes of collections without such an index are left to the value test.
void narrow_by_indexes(const Database& db, std::span<const PlacedCond> conds, std::vector<PathRow>& rows);

// The nodes of `ids` that pass every condition (each with a literal value), reading only the
// members the conditions name; a node without a readable payload passes none.
FlatSet<NodeId> nodes_passing(const Database& db, std::span<const sql::MatchCond* const> conds,
                              std::span<const NodeId> ids);

}  // namespace varnoke::graph
