/*
 * Evaluates graph traversal steps by rewriting the frame's id set from the adjacency lists in the
 * database. Single hops look one edge away, while the multi-hop steps call next_level repeatedly,
 * passing a frontier and a shared visited set from level to level. The traversals drop ids without
 * a node only once the walk is over, so such ids still count against the budget. The edge-absence
 * steps filter the set in place.
 */
#include "exec/graph_steps.h"

#include "common/flat_table.h"
#include "core/database.h"
#include "exec/step_kinds.h"
#include "plan/expansion_budget.h"

namespace varnoke {

namespace {

ExpansionBudget traversal_budget() {
  return ExpansionBudget("graph traversal", "nodes", "narrow the start set or the hop count");
}

// The distinct existing neighbours over one direction and type; no particular order.
void one_hop(EvalFrame& f, std::uint64_t type_hash, bool backward) {
  ExpansionBudget budget = traversal_budget();
  FlatSet<NodeId> reached;
  for (NodeId id : f.ids) {
    const EdgeListView list = backward ? f.db.in_edges(id) : f.db.out_edges(id);
    for (const AdjEntry& e : list.entries()) {
      // The insert comes first, so a neighbour met over several edges is charged once.
      if (e.type_id == type_hash && reached.insert(e.neighbour).second) budget.spend();
    }
  }
  f.ids.clear();
  for (NodeId id : reached) {
    if (f.db.contains_node(id)) f.ids.push_back(id);
  }
}

// One breadth-first level over outgoing edges (of `type_hash`, or any when absent): the neighbours
// not yet visited, each marked when first met.
std::vector<NodeId> next_level(const EvalFrame& f, const std::vector<NodeId>& frontier,
                               std::optional<std::uint64_t> type_hash, FlatSet<NodeId>& visited,
                               ExpansionBudget& budget) {
  std::vector<NodeId> next;
  for (NodeId id : frontier) {
    const EdgeListView list = f.db.out_edges(id);
    for (const AdjEntry& e : list.entries()) {
      if (type_hash && e.type_id != *type_hash) continue;
      if (!visited.insert(e.neighbour).second) continue;
      budget.spend();
      next.push_back(e.neighbour);
    }
  }
  return next;
}

void hops(EvalFrame& f, std::uint32_t limit) {
  ExpansionBudget budget = traversal_budget();
  // Seeding with the start set keeps those nodes in the result; a limit of 0 just removes
  // duplicates and missing nodes.
  FlatSet<NodeId> visited(f.ids.begin(), f.ids.end());
  std::vector<NodeId> frontier(visited.begin(), visited.end());
  for (std::uint32_t d = 0; d < limit && !frontier.empty(); ++d) {
    frontier = next_level(f, frontier, std::nullopt, visited, budget);
  }
  f.ids.clear();
  for (NodeId id : visited) {
    if (f.db.contains_node(id)) f.ids.push_back(id);
  }
}

void hops_typed(EvalFrame& f, const Step::HopsTyped& s) {
  ExpansionBudget budget = traversal_budget();
  // Starts empty, unlike in hops, so a start node is returned only if an edge leads back to it.
  // With edges A to B and B to A, depths 2 to 2 from A give A.
  FlatSet<NodeId> visited;
  std::vector<NodeId> frontier = std::move(f.ids);
  std::vector<NodeId> result;
  for (std::uint32_t d = 1; d <= s.max_depth; ++d) {
    frontier = next_level(f, frontier, s.type_hash, visited, budget);
    if (frontier.empty()) break;
    // Each node counts at its shortest depth only: one first met at depth 1 is left out when
    // min_depth is 2, even if a longer path reaches it too.
    if (d >= s.min_depth) result.insert(result.end(), frontier.begin(), frontier.end());
  }
  f.ids.clear();
  for (NodeId id : result) {
    if (f.db.contains_node(id)) f.ids.push_back(id);
  }
}

// Any entry counts, whatever its type and whether or not its neighbour exists. Order and
// duplicates stay.
void keep_without_edges(EvalFrame& f, bool incoming) {
  std::erase_if(f.ids, [&](NodeId id) {
    const EdgeListView list = incoming ? f.db.in_edges(id) : f.db.out_edges(id);
    return !list.entries().empty();
  });
}

}  // namespace

bool is_graph_step(const Step& step) {
  return step_is<Step::Forward, Step::Backward, Step::Hops, Step::HopsTyped, Step::Leaves, Step::Roots>(step);
}

void apply_graph_step(EvalFrame& f, const Step& step) {
  if (const auto* s = std::get_if<Step::Forward>(&step.v)) return one_hop(f, s->type_hash, false);
  if (const auto* s = std::get_if<Step::Backward>(&step.v)) return one_hop(f, s->type_hash, true);
  if (const auto* s = std::get_if<Step::Hops>(&step.v)) return hops(f, s->limit);
  if (const auto* s = std::get_if<Step::HopsTyped>(&step.v)) return hops_typed(f, *s);
  // Whatever was not matched above lands here and, unless it is Roots, is treated as Leaves, so
  // callers must check is_graph_step first.
  keep_without_edges(f, step_is<Step::Roots>(step));
}

}  // namespace varnoke
