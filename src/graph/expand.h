// Expansion of a MATCH chain from its start nodes into path rows: one row per way of walking the
// chain (variable-length hops keep every walk, with no visited set), under a fixed row budget.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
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
  for (std::size_t i = 0; i < kAhead && ahead != entries.end(); ++i, ++ahead) db.nodes().prefetch(ahead->neighbour);
  for (const AdjEntry& entry : entries) {
    if (ahead != entries.end()) db.nodes().prefetch((ahead++)->neighbour);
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

// The steps of one hop: the matching adjacency entries of a node whose neighbour exists. Whether
// every edge joins live nodes is asked once, by the caller, for the whole query; while they do and
// the queried type is the only one stored in memory, a node's step count is the size of its lists.
class HopSteps {
 public:
  HopSteps(const Database& db, const sql::PatternElem& elem, bool ends_live);

  // Calls `visit` for each step from `node`.
  template <class Visit>
  void each(NodeId node, Visit&& visit) const {
    if (ends_live_) {
      for_each_entry(db_, elem_, node, visit);
      return;
    }
    for_each_list(db_, elem_, node, [&](const EdgeListView& list) {
      for_each_entry_ahead(db_, list.entries(), [&](const AdjEntry& entry) {
        if (type_matches(elem_, entry) && db_.contains_node(entry.neighbour)) visit(entry);
      });
    });
  }

  // The number of steps each() visits from `node`.
  std::uint64_t count(NodeId node) const;

  // Asks for the lists count() reads from `node`, ahead of their reading: lookups of lists asked
  // for together overlap their cache misses.
  void prefetch(NodeId node) const;

 private:
  const Database& db_;
  const sql::PatternElem& elem_;
  bool ends_live_;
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

// The first `limit` rows expand_pattern gives for a chain of single hops, or of single hops and a
// last variable-length hop, from the starts `starts` visits in order (until its visitor returns
// false): each start is expanded whole (the variable-length hop to its first depth only) before the
// next is visited, and the visit stops once the limit is met, so that the starts past the rows kept
// are never listed. `keep`, when given, drops rows of each start before they count. None when a
// variable-length hop's first depth of every start gives fewer rows than the limit.
using StartVisit = absl::FunctionRef<void(absl::FunctionRef<bool(NodeId)>)>;
using RowKeep = absl::FunctionRef<void(std::vector<PathRow>&)>;
std::optional<std::vector<PathRow>> expand_starts_until(const Database& db, StartVisit starts,
                                                        std::span<const sql::PatternElem> elements,
                                                        const ExpandOptions& options, std::uint64_t limit,
                                                        ExpansionBudget& budget, const RowKeep* keep = nullptr);

// The node ids of a start set: one existing node, a collection's members, or every node.
std::vector<NodeId> resolve_start_set(const Database& db, const sql::StartSet& start);

// The same, with one node's id held in place: a query from one start allocates no list for it.
class StartIds {
 public:
  StartIds(const Database& db, const sql::StartSet& start);
  explicit StartIds(std::vector<NodeId> ids) : many_(std::move(ids)) {}
  std::span<const NodeId> ids() const { return one_ ? std::span<const NodeId>(&*one_, 1) : std::span(many_); }

 private:
  std::optional<NodeId> one_;
  std::vector<NodeId> many_;
};

}  // namespace varnoke::graph
