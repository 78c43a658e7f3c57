#include "graph/shortest.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "graph/binding.h"
#include "graph/expand.h"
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

// Both end nodes exist; else the warning for the first missing one.
bool ends_exist(const Database& db, const sql::ShortestQuery& q, NodeId start, NodeId end) {
  if (!db.contains_node(start)) {
    warn_missing("start", q.start_slug, q.start_var);
    return false;
  }
  if (!db.contains_node(end)) {
    warn_missing("end", q.end_slug, q.end_var);
    return false;
  }
  return true;
}

// Level by level in adjacency order; the parent map is the visited set. Stops once `end` is reached.
bool search(const Database& db, const sql::ShortestQuery& q, NodeId start, NodeId end, Parents& parents) {
  parents.emplace(start, Parent{start, 0});
  if (start == end) return true;
  const bool live = edge_ends_live(db);
  std::vector<NodeId> frontier{start};
  std::vector<NodeId> next;
  for (std::uint32_t depth = 1; depth <= q.max_hops && !frontier.empty(); ++depth) {
    next.clear();
    for (NodeId u : frontier) {
      bool found = false;
      const EdgeListView out = db.out_edges(u);
      auto visit = [&](const AdjEntry& e) {
        if (found || (q.edge_type != 0 && e.type_id != q.edge_type)) return;
        if (parents.contains(e.neighbour) || (!live && !db.contains_node(e.neighbour))) return;
        parents.emplace(e.neighbour, Parent{u, e.type_id});
        found = e.neighbour == end;
        next.push_back(e.neighbour);
      };
      if (live) {
        for (const AdjEntry& e : out.entries()) visit(e);
      } else {
        for_each_entry_ahead(db, out.entries(), visit);
      }
      if (found) return true;
    }
    frontier.swap(next);
  }
  return false;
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

// The fewest hops from start to end, searching from both ends and growing the smaller frontier one
// level at a time: the first node both sides reach lies on a shortest path.
std::optional<std::uint64_t> shortest_length(const Database& db, const sql::ShortestQuery& q, NodeId start,
                                             NodeId end) {
  if (start == end) return 0;
  Reaches reaches;
  reaches[start].forward = 1;
  reaches[end].backward = 1;
  std::vector<NodeId> front{start};
  std::vector<NodeId> back{end};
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

void bind_payload(const Database& db, BindingRow& row, const std::string& var, NodeId id) {
  if (std::optional<json::Value> payload = db.node_payload_value(id)) row[var] = std::move(*payload);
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

// What a direct-way item reads, or none when the item needs the bound row.
std::optional<json::Value> direct_value(const sql::ShortestQuery& q, const sql::ReturnExpr& e, std::uint64_t hops) {
  auto key_of = [](const std::string& slug) { return json::Value(std::string(NodeModel::key_of_slug(slug))); };
  if (e.kind == Kind::PathInfo) {
    if (e.selector == 0 && q.path_var && e.var == *q.path_var) return json::Value(hops);
    return std::nullopt;
  }
  if (e.kind != Kind::Prop) return std::nullopt;
  if (e.var == q.start_var && e.field == "_key") return key_of(q.start_slug);
  if (e.var == q.end_var && e.field == "_key") return key_of(q.end_slug);
  if (e.var == q.start_var && e.field == "_id") return json::Value(q.start_slug);
  if (e.var == q.end_var && e.field == "_id") return json::Value(q.end_slug);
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
  const NodeId start = seahash(q.start_slug);
  const NodeId end = seahash(q.end_slug);
  if (!ends_exist(db, q, start, end)) return std::nullopt;
  BindingRow row;
  bind_payload(db, row, q.start_var, start);
  bind_payload(db, row, q.end_var, end);
  if (!row_matches_conds(q.conds, row)) return std::nullopt;
  Parents parents;
  if (!search(db, q, start, end, parents)) return std::nullopt;
  if (q.path_var) row[*q.path_var] = path_object(db, path_from(parents, end));
  for (const sql::PathPredicate& pred : q.predicates) {
    if (!predicate_holds(db, pred, row)) return std::nullopt;
  }
  return row;
}

std::vector<HitRow> resolve_shortest(const Database& db, const sql::ShortestQuery& q) {
  if (direct_way(q)) {
    const NodeId start = seahash(q.start_slug);
    const NodeId end = seahash(q.end_slug);
    if (!ends_exist(db, q, start, end)) return {};
    const std::optional<std::uint64_t> hops = shortest_length(db, q, start, end);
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
