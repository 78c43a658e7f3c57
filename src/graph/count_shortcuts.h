// Counting shortcuts of MATCH execution: queries whose only items are COUNT(*); queries counting
// the distinct values of a field of the chain's last node (beside COUNT(*) and NOW()); queries
// grouped by fields of the start node whose items are those fields, COUNT(*) and NOW(), which
// project only the groups an ORDER BY of the count with a LIMIT keeps; and aggregates of a single
// hop's edge variable, folded edge by edge. They are answered by counting paths per node or
// walking edges instead of binding rows, and give exactly what the general strategy gives; a switch
// turns them off, and with them the index narrowing and the projections that skip binding, so that
// tests can compare both.
#pragma once

#include <optional>
#include <span>

#include "graph/match.h"

namespace varnoke::graph {

// On by default; tests turn it off to compare answers with the general strategy.
void set_match_shortcuts_enabled(bool enabled);
bool match_shortcuts_enabled();

// The counting shortcuts, in the order they are tried.
enum class MatchShortcut : std::uint8_t {
  None,
  StartGroups,     // grouped by fields of the start node
  DistinctEnds,    // COUNT(DISTINCT) of the chain's last node
  EdgeAggregates,  // aggregates of a single hop's edge variable
  CountPaths,      // COUNT(*) only
  ChainCounts,     // counts, aggregates and one variable's groups over single hops, per node
};

// The shortcut whose shape the query has (None when the switch is off or none has it).
MatchShortcut match_shortcut(const sql::MatchQuery& query);

// The answer of a shortcut the query has the shape of. With `top`, a shortcut may answer with just
// the rows that ordering and limit keep, in their order.
// None when the shortcut gives the query back to the walk (ChainCounts only).
std::optional<MatchResult> run_shortcut(MatchShortcut shortcut, const Database& db, const sql::MatchQuery& query,
                                        std::span<const NodeId> starts, ExpansionBudget& budget,
                                        const TopRows* top = nullptr);

// COUNT(DISTINCT v.field) over the nodes v binds: the distinct compact texts of the member, read
// without the rest of the payload; an unreadable node binds null, which counts as the text null,
// and a node without the member adds nothing.
std::uint64_t distinct_texts(const Database& db, std::span<const NodeId> ids, const std::string& field);

}  // namespace varnoke::graph
