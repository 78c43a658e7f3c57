// The CountPaths counting shortcut: queries whose only items are COUNT(*), answered by the number of
// paths counted per node.
#include <algorithm>
#include <array>

#include "common/interrupt.h"
#include "core/database.h"
#include "graph/shortcut_answers.h"
#include "graph/walk_counts.h"

namespace varnoke::graph {

bool count_only(const sql::MatchQuery& q) {
  return !q.group_by && !q.items.empty() && q.filters.empty() &&
         std::all_of(q.items.begin(), q.items.end(),
                     [](const sql::ReturnItem& i) { return i.expr.kind == sql::ReturnExpr::Kind::CountStar; }) &&
         conds_on_start_only(q);
}

namespace {

// Whether the start set holds every node: then a hop from any node starts from a start.
bool every_node_starts(const Database& db, const sql::MatchQuery& q) {
  return q.start.kind == sql::StartSet::Kind::All ||
         (q.start.kind == sql::StartSet::Kind::Collection && db.all_nodes_in(q.start.id));
}

// Whether the walks of one or two directed single hops from every node are told by the sizes of
// the lists held in memory: every edge joins live nodes, and each hop's type is every edge's.
bool held_lists_tell(const Database& db, std::span<const sql::PatternElem> elements, bool ends_live) {
  if (db.topology().files() || !ends_live) return false;
  const std::optional<std::uint64_t> sole = db.edge_store().sole_type();
  return std::all_of(elements.begin(), elements.end(), [&](const sql::PatternElem& e) {
    return e.max_hops == 1 && !e.undirected && (e.edge_type == 0 || sole == e.edge_type);
  });
}

// Those walks: one hop takes every edge once; over two, a middle node's walks are the size of its
// list back over the first hop times the size of its list over the last. The lists of the last hop
// are read in place, the others looked up.
std::uint64_t held_list_walks(const Database& db, std::span<const sql::PatternElem> elements) {
  const EdgeStore& store = db.edge_store();
  if (elements.size() == 1) return store.edge_count();
  const bool back_out = elements.front().incoming;  // the first hop reached the middle node over it
  const EdgeStore::AdjacencyMap& last = elements.back().incoming ? store.incoming_lists() : store.outgoing_lists();
  std::uint64_t walks = 0;
  for (const auto& [node, list] : last) {
    if (list.empty()) continue;
    const AdjList* back = back_out ? store.outgoing(node) : store.incoming(node);
    if (back != nullptr) walks += back->size() * list.size();
  }
  check_interrupt(last.size());
  return walks;
}

}  // namespace

// COUNT(*) items only: the number of paths, for each item.
MatchResult count_paths(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                        ExpansionBudget& budget) {
  MatchResult result;
  if (q.limit && *q.limit == 0) return result;
  std::uint64_t total = 0;
  const std::span<const sql::PatternElem> elements(q.patterns);
  const sql::PatternElem& last = elements.back();
  if (last.max_hops == 1) {
    // The last single hop only adds up: each node's walks times its steps, spent per node.
    const bool ends_live = edge_ends_live(db);
    const HopSteps last_steps(db, last, ends_live);
    auto add_steps = [&](NodeId node, std::uint64_t walks) {
      const std::uint64_t steps = last_steps.count(node);
      budget.spend(walks * steps);
      total += walks * steps;
    };
    const sql::PatternElem& first = elements.front();
    const bool from_every_node = q.conds.empty() && every_node_starts(db, q);
    if (from_every_node && first.max_hops == 1 && elements.size() <= 2 && held_lists_tell(db, elements, ends_live)) {
      total = held_list_walks(db, elements);
      budget.spend(total);
    } else if (elements.size() == 1) {
      // Start sets hold each node once: no walk counts to sum. The lists of a start a few ahead
      // are asked for, so that their cache misses overlap.
      constexpr std::size_t kAhead = 8;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (i + kAhead < starts.size()) last_steps.prefetch(starts[i + kAhead]);
        if (db.contains_node(starts[i])) add_steps(starts[i], 1);
      }
    } else if (elements.size() == 2 && first.max_hops == 1 && from_every_node) {
      // Two single hops from every node: the walks through a middle node are its steps back over
      // the first hop times its steps over the last, whatever node they came from.
      sql::PatternElem back = first;
      if (!back.undirected) back.incoming = !back.incoming;
      const HopSteps back_steps(db, back, ends_live);
      constexpr std::size_t kAhead = 8;
      std::uint64_t first_steps = 0;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (i + kAhead < starts.size()) {
          back_steps.prefetch(starts[i + kAhead]);
          last_steps.prefetch(starts[i + kAhead]);
        }
        if (!db.contains_node(starts[i])) continue;
        const std::uint64_t walks = back_steps.count(starts[i]);
        first_steps += walks;
        if (walks != 0) add_steps(starts[i], walks);
      }
      budget.spend(first_steps);
    } else if (elements.size() == 2 && starts.size() == 1 && elements.front().max_hops == 1 && ends_live) {
      // Two single hops from one start, every end live: each first step adds its end's steps, with
      // no map of the ends to build (a map would only sum parallel edges). Each end's lists are
      // asked for a few steps before they are read, so their cache misses overlap. The walks are
      // spent once: a spend polls for interrupts.
      if (db.contains_node(starts.front())) {
        constexpr std::size_t kAhead = 8;
        std::array<NodeId, kAhead> pending{};
        std::size_t first_steps = 0;
        for_each_entry(db, elements.front(), starts.front(), [&](const AdjEntry& entry) {
          last_steps.prefetch(entry.neighbour);
          NodeId& slot = pending[first_steps++ % kAhead];
          if (first_steps > kAhead) total += last_steps.count(slot);
          slot = entry.neighbour;
        });
        for (std::size_t i = first_steps > kAhead ? first_steps - kAhead : 0; i < first_steps; ++i) {
          total += last_steps.count(pending[i % kAhead]);
        }
        budget.spend(first_steps + total);
      }
    } else {
      for (const auto& [node, count] : count_pattern_paths(db, starts, elements.first(elements.size() - 1), budget)) {
        add_steps(node, count);
      }
    }
  } else {
    for (const auto& [node, count] : count_pattern_paths(db, starts, elements, budget)) total += count;
  }
  json::Object& obj = result.objects.emplace_back();
  obj.reserve(q.items.size());
  for (const sql::ReturnItem& item : q.items) obj.set(item.alias, json::Value(total));
  return result;
}

}  // namespace varnoke::graph
