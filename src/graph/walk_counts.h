// Walks counted per node instead of path rows built: how many ways the chain reaches each node, as
// many as expand_pattern would give rows, under the same budget. The counting shortcuts sum or
// group these counts.
#pragma once

#include <cstdint>
#include <span>

#include "common/flat_table.h"
#include "graph/expand.h"

namespace varnoke::graph {

using WalkCounts = FlatMap<NodeId, std::uint64_t>;  // node → walks

// The walks per node an element reaches. The nodes of its last step that no earlier depth reached
// are `fresh`: not yet looked up, their walks not yet spent, so that a caller about to read those
// nodes anyway finds out whether they exist with the same lookup.
struct Reached {
  WalkCounts checked;
  WalkCounts fresh;
};

Reached reach_element(const Database& db, const sql::PatternElem& elem, const WalkCounts& from,
                      ExpansionBudget& budget);

// The walks per node an element reaches, for the nodes that exist only, every walk kept spent.
WalkCounts count_element(const Database& db, const sql::PatternElem& elem, const WalkCounts& from,
                         ExpansionBudget& budget);

// Walks per node at the end of the chain, as many as expand_pattern would give rows (for distinct
// start ids).
WalkCounts count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                               std::span<const sql::PatternElem> elements, ExpansionBudget& budget);

}  // namespace varnoke::graph
