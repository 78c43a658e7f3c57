#include "graph/shortcuts.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/database.h"

namespace varnoke::graph {

namespace {

std::atomic<bool> shortcuts_enabled{true};

using Frontier = absl::flat_hash_map<std::pair<NodeId, NodeId>, std::uint64_t>;  // (node, came from) → walks

template <class Visit>
void for_each_step(const Database& db, const sql::PatternElem& elem, NodeId node, Visit&& visit) {
  auto walk = [&](const EdgeListView& list) {
    for (const AdjEntry& entry : list.entries()) {
      if ((elem.edge_type == 0 || elem.edge_type == entry.type_id) && db.contains_node(entry.neighbour)) {
        visit(entry.neighbour);
      }
    }
  };
  if (elem.incoming) {
    walk(db.in_edges(node));
    return;
  }
  walk(db.out_edges(node));
  if (elem.undirected) walk(db.in_edges(node));
}

// Only a variable-length undirected hop tells walks apart by the node they came from.
absl::flat_hash_map<NodeId, std::uint64_t> count_element(const Database& db, const sql::PatternElem& elem,
                                                         const absl::flat_hash_map<NodeId, std::uint64_t>& from,
                                                         ExpansionBudget& budget) {
  const bool track_from = elem.undirected && elem.max_hops != 1;
  Frontier frontier;
  for (const auto& [node, count] : from) frontier[{node, track_from ? node : 0}] += count;
  absl::flat_hash_map<NodeId, std::uint64_t> reached;
  for (std::uint32_t depth = 1; depth <= elem.max_hops && !frontier.empty(); ++depth) {
    Frontier next;
    for (const auto& [at, count] : frontier) {
      for_each_step(db, elem, at.first, [&](NodeId neighbour) {
        if (track_from && neighbour == at.second) return;
        // Each counted walk is a row the general strategy would build: the same budget holds.
        budget.spend(count);
        next[{neighbour, track_from ? at.first : 0}] += count;
      });
    }
    if (depth >= elem.min_hops) {
      for (const auto& [at, count] : next) reached[at.first] += count;
    }
    frontier = std::move(next);
  }
  return reached;
}

bool count_only(const sql::MatchQuery& q) {
  return !q.group_by && !q.items.empty() && q.conds.empty() && q.filters.empty() &&
         std::all_of(q.items.begin(), q.items.end(),
                     [](const sql::ReturnItem& i) { return i.expr.kind == sql::ReturnExpr::Kind::CountStar; });
}

}  // namespace

void set_match_shortcuts_enabled(bool enabled) { shortcuts_enabled = enabled; }
bool match_shortcuts_enabled() { return shortcuts_enabled; }

absl::flat_hash_map<NodeId, std::uint64_t> count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                                                               std::span<const sql::PatternElem> elements,
                                                               ExpansionBudget& budget) {
  absl::flat_hash_map<NodeId, std::uint64_t> counts;
  if (starts.empty() || elements.empty()) return counts;
  for (NodeId id : starts) {
    if (db.contains_node(id)) counts[id] = 1;
  }
  for (const sql::PatternElem& elem : elements) {
    if (counts.empty()) break;
    counts = count_element(db, elem, counts, budget);
  }
  return counts;
}

std::optional<MatchResult> try_shortcuts(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                                         ExpansionBudget& budget) {
  if (!shortcuts_enabled || !count_only(q)) return std::nullopt;
  MatchResult result;
  if (q.limit && *q.limit == 0) return result;
  std::uint64_t total = 0;
  for (const auto& [node, count] : count_pattern_paths(db, starts, q.patterns, budget)) total += count;
  json::Object obj;
  for (const sql::ReturnItem& item : q.items) obj.set(item.alias, json::Value(total));
  result.objects.push_back(std::move(obj));
  return result;
}

}  // namespace varnoke::graph
