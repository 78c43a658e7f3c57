/*
 * Grows path rows hop by hop: a list of states, each a row in the making plus the node its next
 * hop leaves from, is replaced by the list of their extensions at each pattern element.
 * expand_pattern takes all starts through one element before the next; expand_starts_until takes
 * one start through the whole chain, so it can stop asking for starts. Both read edges through
 * HopSteps and charge an ExpansionBudget as they grow.
 */
#include "graph/expand.h"

#include <string>

#include "common/flat_table.h"
#include "core/database.h"
#include "storage/topology.h"

namespace varnoke::graph {

namespace {

using sql::PatternElem;

// `current` equals the last of row.targets, or row.start before the first hop.
struct State {
  PathRow row;
  NodeId current = 0;
};

// Closes one element of the chain. A null `edge` means a variable-length hop, whose walked nodes
// the caller has already appended to path_nodes.
void extend(State& state, NodeId node, const AdjEntry* edge, const ExpandOptions& options) {
  state.row.targets.push_back(node);
  // The placeholder keeps edges[i] in step with targets[i] when the chain mixes hop kinds.
  if (options.record_edges) state.row.edges.push_back(edge != nullptr ? *edge : AdjEntry{0, 0, -1});
  if (options.record_paths) {
    if (edge != nullptr) state.row.path_nodes.push_back(node);
    // start_state put the start in path_nodes, so the size is at least 1 here. Start 5, a single
    // hop to 7, then a walk over 8 to 9 give path_nodes 5, 7, 8, 9 and path_end 1, 3.
    state.row.path_end.push_back(static_cast<std::uint32_t>(state.row.path_nodes.size() - 1));
  }
  state.current = node;
}

std::vector<State> single_hop(std::vector<State>& states, const HopSteps& steps, const ExpandOptions& options,
                              std::optional<std::uint64_t> limit, ExpansionBudget& budget) {
  std::vector<State> next;
  for (State& state : states) {
    if (limit && next.size() >= *limit) break;
    steps.each(state.current, [&](const AdjEntry& entry) {
      // each() can't be broken off, so past the limit the remaining entries of this node are
      // passed over here, uncharged; the check above then ends the loop over states.
      if (limit && next.size() >= *limit) return;
      budget.spend();
      // A copy, since one state may grow over several edges; a state without a matching step
      // simply leaves no row.
      State grown = state;
      extend(grown, entry.neighbour, &entry, options);
      next.push_back(std::move(grown));
    });
  }
  return next;
}

// Refers to its state by index, so the row is copied only for walks that end up in the result.
struct FrontierEntry {
  std::size_t state = 0;
  NodeId node = 0;
  NodeId from = 0;
  std::vector<NodeId> walked;  // when paths are recorded
};

// Walks breadth first, one depth per round, so shorter walks come out before longer ones. Depth
// starts at 1: a min_hops of 0 adds no row for standing still.
std::vector<State> variable_hop(std::vector<State>& states, const PatternElem& elem, const HopSteps& steps,
                                const ExpandOptions& options, std::optional<std::uint64_t> limit,
                                ExpansionBudget& budget) {
  std::vector<FrontierEntry> frontier;
  frontier.reserve(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) frontier.push_back({i, states[i].current, states[i].current, {}});
  std::vector<FrontierEntry> reached;
  for (std::uint32_t depth = 1; depth <= elem.max_hops && !frontier.empty(); ++depth) {
    std::vector<FrontierEntry> next;
    for (const FrontierEntry& entry : frontier) {
      steps.each(entry.node, [&](const AdjEntry& edge) {
        // Keeps an undirected walk from stepping straight back. It compares nodes, not edges, so a
        // parallel edge to the node just left is skipped too; as `from` begins as the node itself,
        // so is a self-loop on the first step.
        if (elem.undirected && edge.neighbour == entry.from) return;
        // A recorded walk holds every node it passed: long walks cost what they hold.
        budget.spend(1 + (options.record_paths ? entry.walked.size() : 0));
        FrontierEntry grown{entry.state, edge.neighbour, entry.node, {}};
        if (options.record_paths) {
          grown.walked = entry.walked;
          grown.walked.push_back(edge.neighbour);
        }
        next.push_back(std::move(grown));
      });
    }
    if (depth >= elem.min_hops) {
      for (const FrontierEntry& entry : next) {
        // Charged apart from the step, because the walk is now held twice, in `reached` and in the
        // next frontier. With paths recorded, a third step costs 1 + 2 above and 1 + 3 here.
        budget.spend(1 + entry.walked.size());
        reached.push_back(entry);
      }
      // Tested after a whole depth; deeper walks would only be appended behind these, so the cut
      // keeps the same first rows an unlimited run gives.
      if (limit && reached.size() >= *limit) {
        reached.resize(*limit);
        break;
      }
    }
    frontier = std::move(next);
  }
  std::vector<State> out;
  out.reserve(reached.size());
  for (FrontierEntry& entry : reached) {
    State grown = states[entry.state];
    if (options.record_paths) {
      // Must come before extend(), which takes the last index of path_nodes as this element's end.
      grown.row.path_nodes.insert(grown.row.path_nodes.end(), entry.walked.begin(), entry.walked.end());
    }
    extend(grown, entry.node, nullptr, options);
    out.push_back(std::move(grown));
  }
  return out;
}

State start_state(NodeId id, const ExpandOptions& options) {
  State state;
  state.row.start = id;
  state.current = id;
  if (options.record_paths) state.row.path_nodes.push_back(id);
  return state;
}

}  // namespace

bool edge_ends_live(const Database& db) {
  return db.edge_store().loose_ends() == 0 && (!db.topology().files() || db.topology().files()->endpoint_count() == 0);
}

// List sizes equal step counts only if each() would filter nothing out and no topology files are
// present. `db` and `elem` are kept by reference and must outlive the object.
HopSteps::HopSteps(const Database& db, const sql::PatternElem& elem, bool ends_live)
    : db_(db),
      elem_(elem),
      ends_live_(ends_live),
      list_sizes_(!db.topology().files() && ends_live &&
                  (elem.edge_type == 0 || db.edge_store().sole_type() == elem.edge_type)) {}

std::uint64_t HopSteps::count(NodeId node) const {
  if (list_sizes_) {
    const EdgeStore& store = db_.edge_store();
    auto size = [](const AdjList* list) -> std::uint64_t { return list == nullptr ? 0 : list->size(); };
    if (elem_.incoming) return size(store.incoming(node));
    return size(store.outgoing(node)) + (elem_.undirected ? size(store.incoming(node)) : 0);
  }
  std::uint64_t steps = 0;
  each(node, [&](const AdjEntry&) { ++steps; });
  return steps;
}

// Nothing to ask for when count() goes through each() instead of the store's lists.
void HopSteps::prefetch(NodeId node) const {
  if (!list_sizes_) return;
  const EdgeStore& store = db_.edge_store();
  if (!elem_.incoming) store.outgoing_lists().prefetch(node);
  if (elem_.incoming || elem_.undirected) store.incoming_lists().prefetch(node);
}

// An empty chain gives no rows, even with starts. Starts that don't exist are skipped; a start
// listed twice gives its rows twice.
std::vector<PathRow> expand_pattern(const Database& db, std::span<const NodeId> start_ids,
                                    std::span<const PatternElem> elements, const ExpandOptions& options,
                                    ExpansionBudget& budget) {
  std::vector<PathRow> rows;
  if (start_ids.empty() || elements.empty()) return rows;
  std::vector<State> states;
  for (NodeId id : start_ids) {
    if (!db.contains_node(id)) continue;
    budget.spend();
    states.push_back(start_state(id, options));
  }
  const bool ends_live = edge_ends_live(db);
  for (std::size_t i = 0; i < elements.size() && !states.empty(); ++i) {
    // Only the last element may stop early: a cut hop before it would lose rows.
    const std::optional<std::uint64_t> limit = i + 1 == elements.size() ? options.limit : std::nullopt;
    const PatternElem& elem = elements[i];
    const HopSteps steps(db, elem, ends_live);
    states = elem.max_hops == 1 ? single_hop(states, steps, options, limit, budget)
                                : variable_hop(states, elem, steps, options, limit, budget);
  }
  rows.reserve(states.size());
  for (State& state : states) rows.push_back(std::move(state.row));
  return rows;
}

// Elements before the last must be single hops, as they are walked as such whatever their bounds.
// An empty result is a full answer; none tells the caller to run the whole expansion, with
// `budget` left as it was.
std::optional<std::vector<PathRow>> expand_starts_until(const Database& db, StartVisit starts,
                                                        std::span<const PatternElem> elements,
                                                        const ExpandOptions& options, std::uint64_t limit,
                                                        ExpansionBudget& budget, const RowKeep* keep) {
  std::vector<PathRow> rows;
  if (elements.empty() || limit == 0) return rows;
  const PatternElem& last = elements.back();
  const bool varies = last.max_hops != 1;
  // A variable-length hop gives its rows depth by depth, each depth's in the order of the states it
  // grew from: while its first depth gives the rows, they are that depth's rows of each start in turn.
  PatternElem first_depth = last;
  // Bounds of 2 to 4 become 2 to 2, and 0 to 3 become 1 to 1. Bounds of 0 to 0 give a first depth
  // of 1, beyond the maximum, and are turned down on the next line.
  first_depth.min_hops = first_depth.max_hops = std::max<std::uint32_t>(1, last.min_hops);
  if (varies && first_depth.min_hops > last.max_hops) return std::nullopt;
  const bool ends_live = edge_ends_live(db);
  std::vector<HopSteps> steps;
  steps.reserve(elements.size());
  for (const PatternElem& elem : elements) steps.emplace_back(db, elem, ends_live);
  // Only what the whole expansion would spend is spent here: the walk spends on its own budget,
  // which counts once the rows are there.
  ExpansionBudget spent = budget;
  std::vector<State> states;
  std::vector<PathRow> kept;
  // A single hop keeps its rows grouped by the state they grew from, in order: the rows of each
  // start in turn are the rows of all starts, and only the last hop may stop early.
  starts([&](NodeId id) {
    if (!db.contains_node(id)) return true;
    spent.spend();
    states.clear();
    states.push_back(start_state(id, options));
    for (std::size_t i = 0; i < elements.size() && !states.empty(); ++i) {
      std::optional<std::uint64_t> left;
      // With limit 10 and 7 rows held, the last hop may make 3 more. Under `keep` it runs uncut,
      // since rows dropped afterwards would otherwise leave too few.
      if (i + 1 == elements.size() && keep == nullptr) left = limit - rows.size();
      states = i + 1 == elements.size() && varies ? variable_hop(states, first_depth, steps[i], options, left, spent)
                                                  : single_hop(states, steps[i], options, left, spent);
    }
    kept.clear();
    for (State& state : states) kept.push_back(std::move(state.row));
    if (keep != nullptr) (*keep)(kept);
    for (PathRow& row : kept) {
      // Needed for the `keep` case, where one start may bring more rows than are still wanted.
      if (rows.size() == limit) break;
      rows.push_back(std::move(row));
    }
    return rows.size() < limit;
  });
  // Deeper rows come after the first depth's rows of every start: the whole expansion makes them.
  if (varies && rows.size() < limit) return std::nullopt;
  budget = spent;
  return rows;
}

std::vector<NodeId> resolve_start_set(const Database& db, const sql::StartSet& start) {
  switch (start.kind) {
    case sql::StartSet::Kind::Node:
      if (db.contains_node(start.id)) return {start.id};
      return {};
    case sql::StartSet::Kind::Collection: {
      std::vector<NodeId> ids;
      const IdListView members = db.collection_members_of(start.id);
      for (NodeId id : members.ids()) ids.push_back(id);
      return ids;
    }
    case sql::StartSet::Kind::All: break;
  }
  return db.all_slugs();
}

// A single node that doesn't exist leaves both members empty, so ids() gives an empty span.
StartIds::StartIds(const Database& db, const sql::StartSet& start) {
  if (start.kind != sql::StartSet::Kind::Node) {
    many_ = resolve_start_set(db, start);
  } else if (db.contains_node(start.id)) {
    one_ = start.id;
  }
}

}  // namespace varnoke::graph
