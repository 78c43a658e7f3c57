/*
 * Decides whether a MATCH query has a shape that can be answered by counting, and runs the chosen
 * shortcut. match_shortcut picks by shape alone, without touching the database; run_shortcut then
 * needs that same choice along with the start nodes and the budget.
 */
#include "graph/count_shortcuts.h"

#include <algorithm>
#include <atomic>

#include "graph/shortcut_answers.h"

namespace varnoke::graph {

namespace {

std::atomic<bool> shortcuts_enabled{true};

}  // namespace

void set_match_shortcuts_enabled(bool enabled) { shortcuts_enabled = enabled; }
bool match_shortcuts_enabled() { return shortcuts_enabled; }

// True for a query without conditions as well.
bool conds_on_start_only(const sql::MatchQuery& q) {
  return std::all_of(q.conds.begin(), q.conds.end(),
                     [&](const sql::MatchCond& cond) { return sql::cond_on_start_only(q, cond); });
}

// The first shape that fits wins, so the order of the tests settles queries that fit several.
MatchShortcut match_shortcut(const sql::MatchQuery& q) {
  if (!shortcuts_enabled) return MatchShortcut::None;
  if (start_grouped(q)) return MatchShortcut::StartGroups;
  if (distinct_of_ends(q)) return MatchShortcut::DistinctEnds;
  if (edge_aggregate(q)) return MatchShortcut::EdgeAggregates;
  if (count_only(q)) return MatchShortcut::CountPaths;
  if (chain_counted(q)) return MatchShortcut::ChainCounts;
  return MatchShortcut::None;
}

std::optional<MatchResult> run_shortcut(MatchShortcut shortcut, const Database& db, const sql::MatchQuery& q,
                                        std::span<const NodeId> starts, ExpansionBudget& budget, const TopRows* top) {
  switch (shortcut) {
    case MatchShortcut::StartGroups: {
      MatchResult result = grouped_by_start(db, q, starts, budget, top);
      // Cuts whatever groups come back beyond the limit: 25 groups under a limit of 10 leave the
      // first 10.
      if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
      return result;
    }
    case MatchShortcut::DistinctEnds: return distinct_ends(db, q, starts, budget);
    case MatchShortcut::EdgeAggregates: return edge_aggregates(db, q, starts, budget);
    case MatchShortcut::ChainCounts: return chain_counts(db, q, starts, budget, top);
    case MatchShortcut::None:
    // Leaves the switch for the plain path count below.
    case MatchShortcut::CountPaths: break;
  }
  return count_paths(db, q, starts, budget);
}

}  // namespace varnoke::graph
