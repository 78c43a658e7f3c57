// Ordered indexes narrowing the rows a MATCH condition tests on node values, and that test.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/flat_table.h"
#include "graph/expand.h"
#include "graph/match_route.h"
#include "sql/match_query.h"

namespace varnoke::graph {

// Drops the rows whose node, in a collection whose ordered index the condition's route names, is
// not among the ids that index gives for the condition. Those ids hold every node of the collection
// whose value passes the condition, so a dropped row would fail its value test too; the kept rows
// still need it. Nodes of other collections are left to the value test. Notes position 0 in an
// open IndexUseTrace when some index narrows.
void narrow_by_indexes(const Database& db, std::span<const CondRoute> conds, std::vector<PathRow>& rows);

// The nodes of `ids` that pass every condition (each with a literal value), reading only the
// members the conditions name; a node without a readable payload passes none.
FlatSet<NodeId> nodes_passing(const Database& db, std::span<const sql::MatchCond* const> conds,
                              std::span<const NodeId> ids);

}  // namespace varnoke::graph
