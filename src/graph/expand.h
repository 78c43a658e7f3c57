// Expansion of a MATCH chain from its start nodes into path rows: one row per way of walking the
// chain (variable-length hops keep every walk, with no visited set), under a fixed row budget.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/node_id.h"
#include "core/database.h"
#include "plan/expansion_budget.h"
#include "sql/match_query.h"
#include "storage/edge_store.h"

namespace varnoke::graph {

inline bool type_matches(const sql::PatternElem& elem, const AdjEntry& entry) {
  return elem.edge_type == 0 || elem.edge_type == entry.type_id;
}

// Whether every edge joins two live nodes, so that a walk reaches only live nodes and need look
// none up: the edge store counts no loose end, and the topology files name no endpoint (an id their
// edges named that was no node; a file node removed since takes its file edges with it).
bool edge_ends_live(const Database& db);

// Calls `visit` for each entry, with the node record of the neighbour a few entries ahead asked
// for: each lookup of a neighbour misses the cache, and misses requested together overlap.
template <class Visit>
void for_each_entry_ahead(const Database& db, AdjRange entries, Visit&& visit) {
  constexpr std::size_t kAhead = 6;
  auto ahead = entries.begin();
  for (std::size_t i = 0; i < kAhead && ahead != entries.end(); ++i, ++ahead) db.nodes.prefetch(ahead->neighbour);
  for (const AdjEntry& entry : entries) {
    if (ahead != entries.end()) db.nodes.prefetch((ahead++)->neighbour);
    visit(entry);
  }
}

// Calls `walk` with each adjacency list a hop from `node` reads: outgoing, then incoming for an
// undirected hop.
template <class Walk>
void for_each_list(const Database& db, const sql::PatternElem& elem, NodeId node, Walk&& walk) {
  if (elem.incoming) {
    walk(db.in_edges(node));
    return;
  }
  walk(db.out_edges(node));
  if (elem.undirected) walk(db.in_edges(node));
}

// Calls `visit` for each matching adjacency entry of `node`, whether its neighbour exists or not:
// for callers that look each distinct neighbour up once.
template <class Visit>
void for_each_entry(const Database& db, const sql::PatternElem& elem, NodeId node, Visit&& visit) {
  for_each_list(db, elem, node, [&](const EdgeListView& list) {
    for (const AdjEntry& entry : list.entries()) {
      if (type_matches(elem, entry)) visit(entry);
    }
  });
}

// Calls `visit` for each matching adjacency entry of `node` whose neighbour exists.
template <class Visit>
void for_each_step(const Database& db, const sql::PatternElem& elem, NodeId node, Visit&& visit) {
  if (edge_ends_live(db)) {
    for_each_entry(db, elem, node, visit);
    return;
  }
  for_each_list(db, elem, node, [&](const EdgeListView& list) {
    for_each_entry_ahead(db, list.entries(), [&](const AdjEntry& entry) {
      if (type_matches(elem, entry) && db.contains_node(entry.neighbour)) visit(entry);
    });
  });
}

// The number of entries for_each_step visits from a node. While every edge joins live nodes and the
// queried type is the only one stored in memory, that is the size of the lists (decided once).
class StepCounter {
 public:
  StepCounter(const Database& db, const sql::PatternElem& elem);
  std::uint64_t operator()(NodeId node) const;

 private:
  const Database& db_;
  const sql::PatternElem& elem_;
  bool list_sizes_;
};

struct PathRow {
  NodeId start = 0;
  std::vector<NodeId> targets;  // one per element
  // Edge taken by each single-hop element (neighbour 0 for a variable-length hop); filled when
  // `record_edges` is set.
  std::vector<AdjEntry> edges;
  // The start node and every node walked, when paths are recorded; `path_end[i]` is the index in
  // `path_nodes` of element i's target.
  std::vector<NodeId> path_nodes;
  std::vector<std::uint32_t> path_end;
};

struct ExpandOptions {
  std::optional<std::uint64_t> limit;  // stops the last element once this many rows exist
  bool record_paths = false;
  bool record_edges = false;
};

std::vector<PathRow> expand_pattern(const Database& db, std::span<const NodeId> start_ids,
                                    std::span<const sql::PatternElem> elements, const ExpandOptions& options,
                                    ExpansionBudget& budget);

// The `_key` a single outgoing hop to a labelled target is fixed to by an equality, when the pattern
// has that shape (the label and the key make the target's slug); nullptr otherwise.
const std::string* keyed_target(std::span<const sql::PatternElem> elements, std::span<const sql::MatchCond> conds);

// The rows of such a hop, from the target's incoming edges instead of the starts' outgoing ones.
std::vector<PathRow> expand_to_keyed_target(const Database& db, std::span<const NodeId> start_ids,
                                            const sql::PatternElem& elem, const std::string& key, bool record_paths);

// The node ids of a start set: one existing node, a collection's members, or every node.
std::vector<NodeId> resolve_start_set(const Database& db, const sql::StartSet& start);

}  // namespace varnoke::graph
