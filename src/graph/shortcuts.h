// Counting shortcuts of MATCH execution: queries whose only items are COUNT(*), and queries grouped
// by fields of the start node whose items are those fields, COUNT(*) and NOW(), are answered by
// counting paths per node instead of building rows. They give exactly what the general strategy
// gives; a switch turns them off so that tests can compare both.
#pragma once

#include <optional>
#include <span>

#include "graph/match.h"

namespace varnoke::graph {

// On by default; tests turn it off to compare answers with the general strategy.
void set_match_shortcuts_enabled(bool enabled);
bool match_shortcuts_enabled();

// The answer of a shortcut when one applies to the query; none otherwise.
std::optional<MatchResult> try_shortcuts(const Database& db, const sql::MatchQuery& query,
                                         std::span<const NodeId> starts, ExpansionBudget& budget);

// Walks per node at the end of the chain, as many as expand_pattern would give rows (for distinct
// start ids).
absl::flat_hash_map<NodeId, std::uint64_t> count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                                                               std::span<const sql::PatternElem> elements,
                                                               ExpansionBudget& budget);

}  // namespace varnoke::graph
