#include "graph/walk_counts.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "core/database.h"

namespace varnoke::graph {

namespace {

using Frontier = FlatMap<IdPair, std::uint64_t>;  // (node, came from) → walks

// The entries of `stepped` whose node exists (all of them while every edge joins live nodes), each
// node looked up once (a node reached by many edges is not looked up per edge); the walks kept are
// spent from the budget, as the walks to existing nodes are in the expansion.
template <class Key>
FlatMap<Key, std::uint64_t> existing_only(const Database& db, FlatMap<Key, std::uint64_t> stepped,
                                          ExpansionBudget& budget) {
  if (edge_ends_live(db)) {
    std::uint64_t walked = 0;
    for (const auto& [key, count] : stepped) walked += count;
    budget.spend(walked);
    return stepped;
  }
  auto node_of = [](const Key& key) {
    if constexpr (std::is_same_v<Key, IdPair>) {
      return key.first;
    } else {
      return key;
    }
  };
  std::vector<FlatEntry<Key, std::uint64_t>> entries(stepped.begin(), stepped.end());
  constexpr std::size_t kAhead = 8;  // independent lookups requested together overlap their misses
  FlatMap<Key, std::uint64_t> kept;
  kept.reserve(entries.size());
  std::uint64_t walked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) db.nodes().prefetch(node_of(entries[i + kAhead].first));
    if (!db.contains_node(node_of(entries[i].first))) continue;
    walked += entries[i].second;
    kept[entries[i].first] = entries[i].second;
  }
  budget.spend(walked);
  check_interrupt(entries.size());
  return kept;
}

// The walks per neighbour of a single hop over lists held in memory, whether the neighbours exist
// or not. The lists are looked up first, so that the map is sized once for all their entries.
WalkCounts held_hop_ends(const Database& db, const sql::PatternElem& elem, const WalkCounts& from) {
  const EdgeStore& store = db.edge_store();
  std::vector<std::pair<const AdjList*, std::uint64_t>> lists;  // with the walks reaching the owner
  std::size_t entries = 0;
  auto keep = [&](const AdjList* list, std::uint64_t count) {
    if (list == nullptr || list->empty()) return;
    lists.emplace_back(list, count);
    entries += list->size();
  };
  for (const auto& [node, count] : from) {
    if (!elem.incoming) keep(store.outgoing(node), count);
    if (elem.incoming || elem.undirected) keep(store.incoming(node), count);
  }
  WalkCounts ends;
  ends.reserve(entries);
  for (const auto& [list, count] : lists) {
    for (const AdjEntry& entry : *list) {
      if (type_matches(elem, entry)) ends[entry.neighbour] += count;
    }
  }
  return ends;
}

}  // namespace

// Only a variable-length undirected hop tells walks apart by the node they came from.
Reached reach_element(const Database& db, const sql::PatternElem& elem, const WalkCounts& from,
                      ExpansionBudget& budget) {
  Reached reached;
  if (elem.max_hops == 1 && !db.topology().files()) {
    reached.fresh = held_hop_ends(db, elem, from);
    return reached;
  }
  if (elem.max_hops == 1) {
    for (const auto& [node, count] : from) {
      for_each_entry(db, elem, node,
                     [&, count = count](const AdjEntry& entry) { reached.fresh[entry.neighbour] += count; });
    }
    return reached;
  }
  const bool track_from = elem.undirected;
  Frontier frontier;
  for (const auto& [node, count] : from) frontier[{node, track_from ? node : 0}] += count;
  for (std::uint32_t depth = 1; depth < elem.max_hops && !frontier.empty(); ++depth) {
    Frontier stepped;
    for (const auto& [at, count] : frontier) {
      for_each_entry(db, elem, at.first, [&, &at = at, count = count](const AdjEntry& entry) {
        const NodeId neighbour = entry.neighbour;
        if (track_from && neighbour == at.second) return;
        stepped[{neighbour, track_from ? at.first : 0}] += count;
      });
    }
    // Each counted walk is a row the general strategy would build: the same budget holds.
    Frontier next = existing_only(db, std::move(stepped), budget);
    if (depth >= elem.min_hops) {
      for (const auto& [at, count] : next) reached.checked[at.first] += count;
    }
    frontier = std::move(next);
  }
  // The last depth leads nowhere further: its walks are summed per node. A node an earlier depth
  // reached is known to exist, so its walks are spent at once.
  std::uint64_t walked = 0;
  for (const auto& [at, count] : frontier) {
    for_each_entry(db, elem, at.first, [&, &at = at, count = count](const AdjEntry& entry) {
      const NodeId neighbour = entry.neighbour;
      if (track_from && neighbour == at.second) return;
      if (auto it = reached.checked.find(neighbour); it != reached.checked.end()) {
        walked += count;
        it->second += count;
      } else {
        reached.fresh[neighbour] += count;
      }
    });
  }
  budget.spend(walked);
  return reached;
}

WalkCounts count_element(const Database& db, const sql::PatternElem& elem, const WalkCounts& from,
                         ExpansionBudget& budget) {
  Reached reached = reach_element(db, elem, from, budget);
  if (reached.checked.empty()) return existing_only(db, std::move(reached.fresh), budget);
  for (const auto& [node, count] : existing_only(db, std::move(reached.fresh), budget)) reached.checked[node] += count;
  return std::move(reached.checked);
}

WalkCounts count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                               std::span<const sql::PatternElem> elements, ExpansionBudget& budget) {
  WalkCounts counts;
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

}  // namespace varnoke::graph
