// The counting shortcuts one by one, for the dispatcher in count_shortcuts: whether a query has a
// shortcut's shape, and that shortcut's answer. Each is in a file of its own, named after it. The
// conditions on the start node alone (sql::cond_on_start_only) are decided on the starts a shortcut
// is given, before it runs: a shortcut reads none of them.
#pragma once

#include <optional>
#include <span>

#include "graph/match.h"

namespace varnoke::graph {

// Whether every condition of the query reads the start node alone.
bool conds_on_start_only(const sql::MatchQuery& q);

// StartGroups (graph/shortcut_start_groups): grouped by fields of the start node.
bool start_grouped(const sql::MatchQuery& q);
MatchResult grouped_by_start(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                             ExpansionBudget& budget, const TopRows* top);

// DistinctEnds (graph/shortcut_distinct_ends): COUNT(DISTINCT) of the chain's last node.
bool distinct_of_ends(const sql::MatchQuery& q);
MatchResult distinct_ends(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                          ExpansionBudget& budget);

// EdgeAggregates (graph/shortcut_edge_aggregates): aggregates of a single hop's edge variable.
bool edge_aggregate(const sql::MatchQuery& q);
MatchResult edge_aggregates(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                            ExpansionBudget& budget);

// CountPaths (graph/shortcut_count_paths): COUNT(*) only.
bool count_only(const sql::MatchQuery& q);
MatchResult count_paths(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                        ExpansionBudget& budget);

// ChainCounts (graph/shortcut_chain_counts): counts, aggregates and groups of one variable over a
// chain of single hops with literal conditions on its nodes, from walks counted per node. None
// when a sum could round otherwise than the rows' own sum; the query then takes the walk.
bool chain_counted(const sql::MatchQuery& q);
// The same chain walked from its other end, for ChainCounts: its last variable starts, each hop
// turned around. Chosen when only the last variable has conditions, which then narrow the starts,
// and the start set holds every node (a hop reaches nodes of any collection); the answer is the
// same, since sums and counts do not depend on the order of the rows. None otherwise.
std::optional<sql::MatchQuery> turned_chain(const Database& db, const sql::MatchQuery& q);
std::optional<MatchResult> chain_counts(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                                        ExpansionBudget& budget, const TopRows* top);

}  // namespace varnoke::graph
