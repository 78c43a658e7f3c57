/*
 * Turns matched path rows into the named values a query reads. build_binding_rows makes two passes
 * over the rows: the first collects the node ids to bind, which load_node_values reads once for
 * the whole batch, and the second fills each binding from that map. Edge and path objects are
 * built per row with their own database lookups. A node or edge that cannot be found yields null,
 * an empty text or {} and never drops the row, so the output has one binding per input row, in the
 * same order.
 */
#include "graph/binding.h"

#include <algorithm>

#include "core/database.h"

namespace varnoke::graph {

json::Value edge_object(const Database& db, const AdjEntry& entry) {
  // A meta of -1 marks an edge without metadata and saves the lookup. Metadata that is missing or
  // not an object ends as {} too, so callers can count on an object.
  if (entry.meta == -1) return json::Object{};
  std::optional<json::Value> meta = db.edge_meta_object(entry);
  if (!meta || !meta->is_object()) return json::Object{};
  return std::move(*meta);
}

namespace {

using sql::PatternElem;

json::Value path_object(const Database& db, const PathRow& row, std::span<const PatternElem> elements,
                        bool with_relationships) {
  json::Array nodes;
  nodes.reserve(row.path_nodes.size());
  for (NodeId id : row.path_nodes) nodes.emplace_back(node_slug(db, id));
  json::Object path;
  // Length counts hops: four nodes give 3. The empty test keeps the unsigned subtraction from
  // wrapping.
  path.set("length", json::Value(static_cast<std::uint64_t>(row.path_nodes.empty() ? 0 : row.path_nodes.size() - 1)));
  path.set("nodes", json::Value(std::move(nodes)));
  if (!with_relationships) return json::Value(std::move(path));
  json::Array relationships;
  std::size_t k = 0;
  for (std::size_t i = 0; i < elements.size() && i < row.path_end.size(); ++i) {
    // k is not reset between elements, since path_end[i] is the node index where element i stops.
    // With four nodes and path_end {1, 3}, element 0 gives step 0-1 and element 1 gives steps 1-2
    // and 2-3.
    for (; k < row.path_end[i] && k + 1 < row.path_nodes.size(); ++k) {
      relationships.push_back(relationship_object(db, row.path_nodes[k], row.path_nodes[k + 1], elements[i]));
    }
  }
  path.set("relationships", json::Value(std::move(relationships)));
  return json::Value(std::move(path));
}

const json::Value& cached(const NodeValues& values, NodeId id) {
  // Static because a reference to it is returned and must outlive the call.
  static const json::Value kNull;
  auto it = values.find(id);
  return it == values.end() ? kNull : it->second;
}

bool wanted(const BindOptions& options, const std::string& var) {
  return !options.wanted || options.wanted->contains(var);
}

}  // namespace

std::string node_slug(const Database& db, NodeId id) {
  NodeView node = db.node_data(id);
  return node ? std::string(node->slug) : std::string();
}

NodeValues load_node_values(const Database& db, std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring equals, so it relies on the sort above.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::pair<std::uint64_t, NodeId>> order;
  order.reserve(ids.size());
  for (NodeId id : ids) {
    std::optional<PayloadLocation> at = db.payload_location(id);
    // An id without a location sorts first at offset 0 and is still tried below.
    order.emplace_back(at ? at->offset : 0, id);
  }
  std::sort(order.begin(), order.end());
  NodeValues values;
  values.reserve(order.size());
  for (const auto& [offset, id] : order) {
    if (std::optional<json::Value> value = db.node_payload_value(id)) values.emplace(id, std::move(*value));
  }
  return values;
}

json::Value relationship_object(const Database& db, NodeId a, NodeId b, const PatternElem& elem) {
  NodeId from = elem.incoming ? b : a;
  NodeId to = elem.incoming ? a : b;
  std::optional<std::pair<std::string, json::Value>> edge = db.find_edge(from, to, elem.edge_type);
  if (!edge && elem.undirected) {
    edge = db.find_edge(b, a, elem.edge_type);
    // Swapped only on a hit, so when neither direction has an edge the slugs keep the direction
    // tried first.
    if (edge) std::swap(from, to);
  }
  json::Object rel;
  rel.set("from", json::Value(node_slug(db, from)));
  rel.set("to", json::Value(node_slug(db, to)));
  rel.set("type", json::Value(edge ? std::move(edge->first) : std::string()));
  rel.set("attrs", edge ? std::move(edge->second) : json::Value(json::Object{}));
  return json::Value(std::move(rel));
}

std::vector<BindingRow> build_binding_rows(const Database& db, std::span<const PathRow> rows,
                                           std::span<const PatternElem> elements, const BindOptions& options) {
  std::vector<BindingRow> out;
  if (rows.empty()) return out;
  std::vector<NodeId> ids;
  for (const PathRow& row : rows) {
    if (options.start_var) ids.push_back(row.start);
    for (std::size_t i = 0; i < elements.size() && i < row.targets.size(); ++i) {
      // Must be the same test as in the second pass: a variable bound there but not collected here
      // would come out null.
      if (wanted(options, elements[i].variable)) ids.push_back(row.targets[i]);
    }
  }
  const NodeValues values = load_node_values(db, std::move(ids));
  out.reserve(rows.size());
  for (const PathRow& row : rows) {
    BindingRow binding;
    if (options.start_var) binding[*options.start_var] = cached(values, row.start);
    for (std::size_t i = 0; i < elements.size() && i < row.targets.size(); ++i) {
      const PatternElem& elem = elements[i];
      if (elem.edge_variable) {
        // Only an element of at most one hop has a single edge to bind; a longer one binds {}, as
        // does every edge variable when edges are not wanted.
        const bool single = elem.max_hops == 1 && i < row.edges.size();
        binding[*elem.edge_variable] =
            options.edges_wanted && single ? edge_object(db, row.edges[i]) : json::Value(json::Object{});
      }
      if (wanted(options, elem.variable)) binding[elem.variable] = cached(values, row.targets[i]);
    }
    if (options.path_var) binding[*options.path_var] = path_object(db, row, elements, options.path_relationships);
    out.push_back(std::move(binding));
  }
  return out;
}

}  // namespace varnoke::graph
