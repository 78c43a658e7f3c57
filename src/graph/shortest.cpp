#include "graph/shortest.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "exec/collection_route.h"
#include "graph/binding.h"
#include "graph/candidates.h"
#include "graph/expand.h"
#include "graph/key_route.h"
#include "graph/row_exprs.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

// The node a search reached a node from, and the type of the edge it took.
struct Parent {
  NodeId node = 0;
  std::uint64_t edge_type = 0;
};
using Parents = FlatMap<NodeId, Parent>;
using Kind = sql::ReturnExpr::Kind;

void warn_missing(std::string_view which, std::string_view slug, std::string_view var) {
  const std::string line = "MATCH SHORTEST: " + std::string(which) + " node '" + unicode::escape_controls(slug) +
                           "' not found \xE2\x80\x94 did you specify the collection? e.g. (" +
                           unicode::escape_controls(var) + ":collection)\n";
  std::fputs(line.c_str(), stderr);
}

void bind_payload(const Database& db, BindingRow& row, const std::string& var, NodeId id) {
  if (std::optional<json::Value> payload = db.node_payload_value(id)) row[var] = std::move(*payload);
}

// The nodes an end names, each once, in member order: the node of its slug without a label; with
// one, the label's members whose `_key` equals the key.
std::vector<NodeId> end_nodes(const Database& db, const sql::PathEnd& end, const std::string& var) {
  if (end.collection == 0) {
    const NodeId id = seahash(end.slug);
    return db.contains_node(id) ? std::vector<NodeId>{id} : std::vector<NodeId>{};
  }
  const sql::MatchCond keyed{var, "_key", end.key, CondOp::Eq};
  std::optional<std::vector<NodeId>> ids = members_keyed(db, end.collection, keyed);
  if (!ids) {
    ids = collection_members(db, end.collection);
    const sql::MatchCond* const conds[] = {&keyed};
    const FlatSet<NodeId> passing = nodes_passing(db, conds, *ids);
    std::erase_if(*ids, [&](NodeId id) { return !passing.contains(id); });
  }
  if (ids->size() > 1) {
    FlatSet<NodeId> seen;
    std::erase_if(*ids, [&](NodeId id) { return !seen.insert(id).second; });
  }
  return std::move(*ids);
}

// The nodes of `ids` that pass the query's other conditions on `var`.
void keep_passing(const Database& db, const sql::ShortestQuery& q, const std::string& var, std::vector<NodeId>& ids) {
  std::vector<sql::MatchCond> conds;
  for (const sql::MatchCond& cond : q.conds) {
    if (cond.var == var) conds.push_back(cond);
  }
  if (conds.empty()) return;
  std::erase_if(ids, [&](NodeId id) {
    BindingRow row;
    bind_payload(db, row, var, id);
    return !row_matches_conds(conds, row);
  });
}

// The nodes of both ends, or none with the warning for the first end that names no node.
struct EndNodes {
  std::vector<NodeId> starts;
  std::vector<NodeId> ends;
};

std::optional<EndNodes> end_nodes(const Database& db, const sql::ShortestQuery& q) {
  EndNodes found{end_nodes(db, q.start, q.start_var), {}};
  if (found.starts.empty()) {
    warn_missing("start", q.start.slug, q.start_var);
    return std::nullopt;
  }
  found.ends = end_nodes(db, q.end, q.end_var);
  if (found.ends.empty()) {
    warn_missing("end", q.end.slug, q.end_var);
    return std::nullopt;
  }
  return found;
}

// Level by level in adjacency order, from every start in turn; the parent map is the visited set.
// Stops once an end is reached, and gives that end.
std::optional<NodeId> search(const Database& db, const sql::ShortestQuery& q, std::span<const NodeId> starts,
                             const FlatSet<NodeId>& ends, Parents& parents) {
  std::vector<NodeId> frontier;
  for (NodeId start : starts) {
    if (ends.contains(start)) {
      parents.emplace(start, Parent{start, 0});
      return start;
    }
  }
  for (NodeId start : starts) {
    if (parents.emplace(start, Parent{start, 0}).second) frontier.push_back(start);
  }
  const bool live = edge_ends_live(db);
  std::vector<NodeId> next;
  for (std::uint32_t depth = 1; depth <= q.max_hops && !frontier.empty(); ++depth) {
    next.clear();
    for (NodeId u : frontier) {
      std::optional<NodeId> found;
      const EdgeListView out = db.out_edges(u);
      auto visit = [&](const AdjEntry& e) {
        if (found || (q.edge_type != 0 && e.type_id != q.edge_type)) return;
        if (parents.contains(e.neighbour) || (!live && !db.contains_node(e.neighbour))) return;
        parents.emplace(e.neighbour, Parent{u, e.type_id});
        if (ends.contains(e.neighbour)) found = e.neighbour;
        next.push_back(e.neighbour);
      };
      if (live) {
        for (const AdjEntry& e : out.entries()) visit(e);
      } else {
        for_each_entry_ahead(db, out.entries(), visit);
      }
      if (found) return found;
    }
    frontier.swap(next);
  }
  return std::nullopt;
}

// How far each side of the two-way search reached a node: its depth from that side's end plus one,
// 0 where that side has not reached it. One table for both sides: a node is looked up once.
struct Reach {
  std::uint32_t forward = 0;
  std::uint32_t backward = 0;
};
using Reaches = FlatMap<NodeId, Reach>;

// One level of one side of the two-way search: the neighbours of the frontier that side has not
// reached become its next frontier. Returns the length through the first of them the other side has
// reached, if any: that is the shortest. (Were the other side's depth of such a node below its
// frontier's, the node's predecessor on this side's frontier would be within the other side's
// reach, and the sides would have met there at an earlier level.)
// The level's neighbours are listed first and looked up after, with the lookups of those a few
// places ahead asked for: each misses the cache, and misses requested together overlap.
std::optional<std::uint64_t> grow_side(const Database& db, const sql::ShortestQuery& q, bool backward,
                                       std::vector<NodeId>& frontier, std::uint32_t depth, Reaches& reaches) {
  std::vector<NodeId> reached;
  for (NodeId u : frontier) {
    const EdgeListView list = backward ? db.in_edges(u) : db.out_edges(u);
    for (const AdjEntry& e : list.entries()) {
      if (q.edge_type == 0 || e.type_id == q.edge_type) reached.push_back(e.neighbour);
    }
  }
  reaches.reserve(reaches.size() + reached.size());
  constexpr std::size_t kAhead = 8;
  const bool live = edge_ends_live(db);
  std::vector<NodeId> next;
  for (std::size_t i = 0; i < reached.size(); ++i) {
    if (i + kAhead < reached.size()) {
      reaches.prefetch(reached[i + kAhead]);
      if (!live) db.nodes().prefetch(reached[i + kAhead]);
    }
    const NodeId n = reached[i];
    Reach& reach = reaches[n];
    std::uint32_t& mine = backward ? reach.backward : reach.forward;
    if (mine != 0 || (!live && !db.contains_node(n))) continue;
    mine = depth + 1;
    if (const std::uint32_t theirs = backward ? reach.forward : reach.backward; theirs != 0) {
      return std::uint64_t{depth} + (theirs - 1);
    }
    next.push_back(n);
  }
  frontier.swap(next);
  return std::nullopt;
}

// The fewest hops from a start to an end, searching from both sides and growing the smaller frontier
// one level at a time: the first node both sides reach lies on a shortest path.
std::optional<std::uint64_t> shortest_length(const Database& db, const sql::ShortestQuery& q, const EndNodes& nodes) {
  Reaches reaches;
  for (NodeId start : nodes.starts) reaches[start].forward = 1;
  for (NodeId end : nodes.ends) {
    if (reaches[end].forward != 0) return 0;
    reaches[end].backward = 1;
  }
  std::vector<NodeId> front = nodes.starts;
  std::vector<NodeId> back = nodes.ends;
  std::uint32_t forward_depth = 0;
  std::uint32_t backward_depth = 0;
  while (!front.empty() && !back.empty() && std::uint64_t{forward_depth} + backward_depth < q.max_hops) {
    std::optional<std::uint64_t> met;
    if (front.size() <= back.size()) {
      met = grow_side(db, q, false, front, ++forward_depth, reaches);
    } else {
      met = grow_side(db, q, true, back, ++backward_depth, reaches);
    }
    if (met) return met;
  }
  return std::nullopt;
}

// The nodes from the start to `end`, and the type of each edge between them.
struct Walk {
  std::vector<NodeId> nodes;
  std::vector<std::uint64_t> edge_types;
};

Walk path_from(const Parents& parents, NodeId end) {
  Walk walk{{end}, {}};
  for (NodeId at = end;;) {
    const Parent& parent = parents.find(at)->second;  // every node on the way was reached
    if (parent.node == at) break;
    walk.nodes.push_back(parent.node);
    walk.edge_types.push_back(parent.edge_type);
    at = parent.node;
  }
  std::reverse(walk.nodes.begin(), walk.nodes.end());
  std::reverse(walk.edge_types.begin(), walk.edge_types.end());
  return walk;
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value path_object(const Database& db, const Walk& walk) {
  json::Array nodes;
  for (NodeId id : walk.nodes) {
    std::string slug = node_slug(db, id);
    if (!slug.empty()) nodes.emplace_back(std::move(slug));
  }
  json::Array relationships;
  for (EdgeRow& row : db.path_edge_rows(walk.nodes, walk.edge_types)) {
    json::Object rel;
    rel.set("from", optional_text(row.from));
    rel.set("to", optional_text(row.to));
    rel.set("type", optional_text(row.edge_type));
    if (row.meta) rel.set("attrs", std::move(*row.meta));
    relationships.emplace_back(std::move(rel));
  }
  json::Object obj;
  obj.set("length", json::Value(std::uint64_t{relationships.size()}));
  obj.set("nodes", json::Value(std::move(nodes)));
  obj.set("relationships", json::Value(std::move(relationships)));
  return json::Value(std::move(obj));
}

bool predicate_holds(const Database& db, const sql::PathPredicate& pred, const BindingRow& row) {
  std::size_t count = 0;
  std::size_t passed = 0;
  auto it = row.find(pred.path_var);
  const json::Value* nodes = it != row.end() && it->second.is_object() ? it->second.as_object().find("nodes") : nullptr;
  if (nodes != nullptr && nodes->is_array()) {
    for (const json::Value& slug : nodes->as_array()) {
      if (!slug.is_string()) continue;
      ++count;
      std::optional<json::Value> payload = db.node_payload_value(seahash(slug.as_string()));
      if (!payload) continue;
      const json::Value* member = payload->is_object() ? payload->as_object().find(pred.field) : nullptr;
      if (compare_values_op(member != nullptr ? *member : json::Value(), pred.op, pred.value)) ++passed;
    }
  }
  switch (pred.quantifier) {
    case sql::PathQuantifier::Any: return passed > 0;
    case sql::PathQuantifier::All: return count > 0 && passed == count;
    case sql::PathQuantifier::None: return passed == 0;
    case sql::PathQuantifier::Single: return passed == 1;
  }
  return false;
}

// What a direct-way item reads, or none when the item needs the bound row: a labelled end's text
// `_key` is its key, an unlabelled end's `_id` its slug. A number key is read from the node, which
// spells it as stored (7 and 7.0 are one key but two texts).
std::optional<json::Value> direct_value(const sql::ShortestQuery& q, const sql::ReturnExpr& e, std::uint64_t hops) {
  if (e.kind == Kind::PathInfo) {
    if (e.selector == 0 && q.path_var && e.var == *q.path_var) return json::Value(hops);
    return std::nullopt;
  }
  if (e.kind != Kind::Prop) return std::nullopt;
  for (const auto& [var, end] : {std::pair(&q.start_var, &q.start), std::pair(&q.end_var, &q.end)}) {
    if (e.var != *var) continue;
    if (e.field == "_key" && end->collection != 0 && end->key.is_string()) return end->key;
    if (e.field == "_id" && end->collection == 0) return json::Value(end->slug);
  }
  return std::nullopt;
}

bool direct_way(const sql::ShortestQuery& q) {
  if (!q.predicates.empty() || !q.conds.empty()) return false;
  for (const sql::ReturnItem& item : q.items) {
    if (!direct_value(q, item.expr, 0)) return false;
  }
  return true;
}

std::vector<HitRow> one_row(json::Object obj, std::optional<std::uint64_t> limit) {
  std::vector<HitRow> rows;
  if (!limit || *limit > 0) rows.push_back(HitRow{std::string(), json::Value(std::move(obj)), 0, std::nullopt});
  return rows;
}

}  // namespace

std::optional<BindingRow> execute_shortest(const Database& db, const sql::ShortestQuery& q) {
  std::optional<EndNodes> nodes = end_nodes(db, q);
  if (!nodes) return std::nullopt;
  keep_passing(db, q, q.start_var, nodes->starts);
  keep_passing(db, q, q.end_var, nodes->ends);
  Parents parents;
  const std::optional<NodeId> end =
      search(db, q, nodes->starts, FlatSet<NodeId>(nodes->ends.begin(), nodes->ends.end()), parents);
  if (!end) return std::nullopt;
  const Walk walk = path_from(parents, *end);
  BindingRow row;
  bind_payload(db, row, q.start_var, walk.nodes.front());
  bind_payload(db, row, q.end_var, *end);
  if (q.path_var) row[*q.path_var] = path_object(db, walk);
  for (const sql::PathPredicate& pred : q.predicates) {
    if (!predicate_holds(db, pred, row)) return std::nullopt;
  }
  return row;
}

std::vector<HitRow> resolve_shortest(const Database& db, const sql::ShortestQuery& q) {
  if (direct_way(q)) {
    const std::optional<EndNodes> nodes = end_nodes(db, q);
    if (!nodes) return {};
    const std::optional<std::uint64_t> hops = shortest_length(db, q, *nodes);
    if (!hops) return {};
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) obj.set(item.alias, *direct_value(q, item.expr, *hops));
    return one_row(std::move(obj), q.limit);
  }
  std::optional<BindingRow> row = execute_shortest(db, q);
  if (!row) return {};
  const BindingRow* group[] = {&*row};
  json::Object obj;
  for (const sql::ReturnItem& item : q.items) project_return_item(obj, item, group);
  return one_row(std::move(obj), q.limit);
}

}  // namespace varnoke::graph
