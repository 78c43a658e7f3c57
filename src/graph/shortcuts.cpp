/*
 * Answers two shapes of MATCH query by carrying a number of walks per node through the pattern, so
 * that paths meeting at a node are added up rather than built one by one. try_shortcuts tests the
 * query's shape, first for groups by start node and then for bare counts, and gives none when
 * neither fits or the switch is off. Both ways take their steps through for_each_step and charge
 * the caller's budget for the walks they count. Groups need a separate count per start node,
 * whereas a bare count lets the walks of all starts merge.
 */
#include "graph/shortcuts.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/database.h"
#include "exec/member_reads.h"
#include "graph/binding.h"
#include "graph/row_exprs.h"

namespace varnoke::graph {

namespace {

// Atomic, so that flipping the switch while another thread runs a query is no data race;
// try_shortcuts reads it once, on entry.
std::atomic<bool> shortcuts_enabled{true};

using Frontier = absl::flat_hash_map<std::pair<NodeId, NodeId>, std::uint64_t>;  // (node, came from) → walks

// Visits once per matching adjacency entry, not once per neighbour, so two parallel edges make two
// walks. An edge type of 0 matches every type, and an entry whose neighbour is no node is passed
// over.
template <class Visit>
void for_each_step(const Database& db, const sql::PatternElem& elem, NodeId node, Visit&& visit) {
  auto walk = [&](const EdgeListView& list) {
    for (const AdjEntry& entry : list.entries()) {
      if ((elem.edge_type == 0 || elem.edge_type == entry.type_id) && db.contains_node(entry.neighbour)) {
        visit(entry.neighbour);
      }
    }
  };
  // Incoming wins over undirected: with both set, only the in-list is read.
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
  absl::flat_hash_map<NodeId, std::uint64_t> reached;
  if (elem.max_hops == 1) {
    for (const auto& [node, count] : from) {
      for_each_step(db, elem, node, [&](NodeId neighbour) {
        budget.spend(count);
        reached[neighbour] += count;
      });
    }
    return reached;
  }
  const bool track_from = elem.undirected;
  Frontier frontier;
  // A tracked hop starts with each node as its own came-from, so a self-loop is not taken as the
  // first step. From A over an undirected edge to B the state is (B, A), and the step back to A is
  // skipped. Untracked hops store 0, which merges all walks standing at a node.
  for (const auto& [node, count] : from) frontier[{node, track_from ? node : 0}] += count;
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
    // Levels below min_hops are walked but not added: with 2 to 3 hops, depth 1 only feeds depth
    // 2.
    if (depth >= elem.min_hops) {
      for (const auto& [at, count] : next) reached[at.first] += count;
    }
    frontier = std::move(next);
  }
  return reached;
}

bool count_only(const sql::MatchQuery& q) {
  // The check for an empty item list is needed because all_of holds for an empty range.
  return !q.group_by && !q.items.empty() && q.conds.empty() && q.filters.empty() &&
         std::all_of(q.items.begin(), q.items.end(),
                     [](const sql::ReturnItem& i) { return i.expr.kind == sql::ReturnExpr::Kind::CountStar; });
}

// GROUP BY on fields of the start node only, items of those fields, COUNT(*) and NOW(), no WHERE,
// single hops only (their rows come grouped by start node, so the groups keep the general order).
bool start_grouped(const sql::MatchQuery& q) {
  if (!q.group_by || !q.start_var || !q.conds.empty() || !q.filters.empty()) return false;
  const std::string& var = *q.start_var;
  for (const sql::PatternElem& elem : q.patterns) {
    // A hop that binds the start variable again is refused, since keys and items are read from the
    // start node alone.
    if (elem.variable == var || elem.edge_variable == var || elem.max_hops != 1) return false;
  }
  for (const auto& pair : *q.group_by) {
    if (pair.first != var) return false;
  }
  using K = sql::ReturnExpr::Kind;
  return std::all_of(q.items.begin(), q.items.end(), [&](const sql::ReturnItem& i) {
    return i.expr.kind == K::CountStar || i.expr.kind == K::Now ||
           (i.expr.kind == K::Prop && i.expr.var == var && i.expr.field != "*");
  });
}

std::uint64_t paths_from(const Database& db, NodeId start, std::span<const sql::PatternElem> elements,
                         ExpansionBudget& budget) {
  if (elements.size() == 1) {
    std::uint64_t n = 0;
    for_each_step(db, elements.front(), start, [&](NodeId) { ++n; });
    budget.spend(n);
    return n;
  }
  // One start at a time: count_pattern_paths keys its result by end node, so two starts reaching
  // the same node would merge and their shares be lost.
  const NodeId one[] = {start};
  std::uint64_t n = 0;
  for (const auto& [node, count] : count_pattern_paths(db, one, elements, budget)) n += count;
  return n;
}

// One object per group of start nodes, in the order of the first start node of each group: what
// the general strategy gives, without a row per path.
MatchResult grouped_by_start(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                             ExpansionBudget& budget) {
  std::vector<std::pair<NodeId, std::uint64_t>> counted;
  for (NodeId id : starts) {
    // A start without a path would give no row, so it must not open a group.
    if (const std::uint64_t n = paths_from(db, id, q.patterns, budget)) counted.emplace_back(id, n);
  }
  std::vector<NodeId> ids;
  ids.reserve(counted.size());
  for (const auto& [id, n] : counted) ids.push_back(id);
  // Only the fields the keys and items read: the start node binds an object of just those.
  std::vector<std::string> fields;
  for (const auto& pair : *q.group_by) fields.push_back(pair.second);
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == sql::ReturnExpr::Kind::Prop) fields.push_back(item.expr.field);
  }
  // Each field is read once, and `fields[k]` stays the name of `reader.value(k)` below.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  MemberReader reader(db, fields);
  std::vector<std::pair<BindingRow, std::uint64_t>> groups;
  absl::flat_hash_map<std::string, std::size_t> index;
  std::size_t next = 0;
  reader.read_each(ids, [&](NodeId, bool readable) {
    // Pairs each callback with its count by position, which relies on read_each visiting the ids
    // in the order given.
    const std::uint64_t n = counted[next++].second;
    BindingRow row;
    json::Value& bound = row[*q.start_var];
    if (readable) {
      json::Object members;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (const json::Value* v = reader.value(k)) members.set(fields[k], *v);
      }
      bound = json::Value(std::move(members));
    }
    // `groups.size()` is the place a new group will take, so it is passed before the row is
    // appended. Starts with 2 and 3 paths and equal keys end as one group of 5, whose items are
    // read from the first start's row.
    auto [at, fresh] = index.try_emplace(group_key_text(row, *q.group_by), groups.size());
    if (fresh) {
      groups.emplace_back(std::move(row), n);
    } else {
      groups[at->second].second += n;
    }
  });
  MatchResult result;
  for (const auto& [row, n] : groups) {
    const BindingRow* one[] = {&row};
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) {
      obj.set(item.alias, item.expr.kind == sql::ReturnExpr::Kind::CountStar ? json::Value(n)
                                                                              : eval_row_expr(item.expr, one));
    }
    result.objects.push_back(std::move(obj));
  }
  return result;
}

}  // namespace

void set_match_shortcuts_enabled(bool enabled) { shortcuts_enabled = enabled; }
bool match_shortcuts_enabled() { return shortcuts_enabled; }

absl::flat_hash_map<NodeId, std::uint64_t> count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                                                               std::span<const sql::PatternElem> elements,
                                                               ExpansionBudget& budget) {
  absl::flat_hash_map<NodeId, std::uint64_t> counts;
  // An empty pattern gives no counts, not the starts themselves.
  if (starts.empty() || elements.empty()) return counts;
  for (NodeId id : starts) {
    // Assigned rather than added, so a repeated start id counts once.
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
  if (!shortcuts_enabled) return std::nullopt;
  if (start_grouped(q)) {
    MatchResult result = grouped_by_start(db, q, starts, budget);
    // The limit cuts whole groups after counting; it never shortens a count.
    if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
    return result;
  }
  if (!count_only(q)) return std::nullopt;
  MatchResult result;
  // Without this a limit of 0 would still get the count object, which is otherwise returned even
  // when the total is 0.
  if (q.limit && *q.limit == 0) return result;
  std::uint64_t total = 0;
  const std::span<const sql::PatternElem> elements(q.patterns);
  const sql::PatternElem& last = elements.back();
  if (last.max_hops == 1) {
    // The last single hop only adds up: each node's walks times its matching edges.
    absl::flat_hash_map<NodeId, std::uint64_t> ends;
    // Seeded here because count_pattern_paths returns nothing for the empty chain that would be
    // left before a lone hop.
    if (elements.size() == 1) {
      for (NodeId id : starts) {
        if (db.contains_node(id)) ends[id] = 1;
      }
    } else {
      ends = count_pattern_paths(db, starts, elements.first(elements.size() - 1), budget);
    }
    // A node reached by 3 walks with 2 matching edges adds 3 twice, 6 in all, without a map of the
    // end nodes.
    for (const auto& [node, count] : ends) {
      for_each_step(db, last, node, [&](NodeId) {
        budget.spend(count);
        total += count;
      });
    }
  } else {
    for (const auto& [node, count] : count_pattern_paths(db, starts, elements, budget)) total += count;
  }
  json::Object obj;
  // count_only let through nothing but COUNT(*), so every alias gets the same total.
  for (const sql::ReturnItem& item : q.items) obj.set(item.alias, json::Value(total));
  result.objects.push_back(std::move(obj));
  return result;
}

}  // namespace varnoke::graph
