// Edge lookups: adjacency views, single edges, path rows, edge metadata, and the listings and
// summaries of the in-memory edges that the binding returns.
#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "core/topology_lookups.h"
#include "storage/topology.h"

namespace varnoke {

namespace {

EdgeListView borrowed_list(const AdjList* list) {
  return list != nullptr ? EdgeListView(AdjRange(*list)) : EdgeListView();
}

std::optional<std::string> slug_of(const Database& db, NodeId id) {
  if (std::optional<NodeRef> node = db.nodes().find(id)) return std::string(node->slug);
  if (NodeView node = topology_node_view(db, id)) return std::string(node->slug);
  return std::nullopt;
}

// The node's collection name when it has one.
std::optional<std::string> collection_of(const Database& db, NodeId id) {
  NodeView node = db.node_data(id);
  if (!node || node->collection.empty()) return std::nullopt;
  return std::string(node->collection);
}

std::optional<std::string_view> type_name_view(const Database& db, std::uint64_t type_id) {
  if (std::optional<std::string_view> name = db.edge_store().type_name(type_id)) return name;
  return topology_edge_type_name(db, type_id);
}

std::optional<std::string> type_name_of(const Database& db, std::uint64_t type_id) {
  std::optional<std::string_view> name = type_name_view(db, type_id);
  if (!name) return std::nullopt;
  return std::string(*name);
}

EdgeRow edge_row(const Database& db, std::optional<std::string> from, std::optional<std::string> to,
                 const AdjEntry& entry) {
  return EdgeRow{std::move(from), std::move(to), type_name_of(db, entry.type_id), db.edge_meta_object(entry),
                 entry.type_id};
}

// Edges of one direction: the live file edges first, then the in-memory ones.
EdgeListView edge_list(const Database& db, EdgeDirection direction, NodeId id) {
  const AdjList* memory =
      direction == EdgeDirection::Outgoing ? db.edge_store().outgoing(id) : db.edge_store().incoming(id);
  if (!has_topology_adjacency(db, id)) return borrowed_list(memory);
  std::vector<AdjEntry> entries;
  append_topology_edges(db, direction, id, entries);
  if (memory != nullptr) entries.insert(entries.end(), memory->begin(), memory->end());
  return EdgeListView(std::move(entries));
}

// Visits every live node with a collection: the file-only nodes first, then the node map.
void for_each_collected_node(const Database& db, absl::FunctionRef<void(NodeId, const NodeRef&)> visit) {
  for_each_topology_node(db, [&](NodeId id, const NodeData& node) {
    if (!node.collection.empty()) visit(id, node.ref());
  });
  db.nodes().for_each([&](NodeId id, const NodeRef& node) {
    if (!node.collection.empty()) visit(id, node);
  });
}

}  // namespace

EdgeListView Database::out_edges(NodeId id) const { return edge_list(*this, EdgeDirection::Outgoing, id); }

EdgeListView Database::in_edges(NodeId id) const { return edge_list(*this, EdgeDirection::Incoming, id); }

std::uint64_t Database::edge_count() const { return edge_store_.edge_count() + topology_edge_count(*this); }

std::optional<std::pair<std::string, json::Value>> Database::find_edge(NodeId from, NodeId to,
                                                                       std::uint64_t edge_type) const {
  EdgeListView edges = out_edges(from);
  for (const AdjEntry& entry : edges.entries()) {
    if (entry.neighbour != to || (edge_type != 0 && entry.type_id != edge_type)) continue;
    std::string name(type_name_view(*this, entry.type_id).value_or(""));
    std::optional<json::Value> meta = edge_meta_object(entry);
    return std::pair{std::move(name), meta ? std::move(*meta) : json::Value(json::Object{})};
  }
  return std::nullopt;
}

std::vector<EdgeRow> Database::path_edge_rows(std::span<const NodeId> path,
                                              std::span<const std::uint64_t> edge_types) const {
  std::vector<EdgeRow> rows;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const NodeId a = path[i - 1], b = path[i];
    const std::uint64_t type_id = i - 1 < edge_types.size() ? edge_types[i - 1] : 0;
    std::optional<json::Value> meta;
    // Through the merged adjacency: a paged handle holds the compacted edges in the topology files.
    const EdgeListView list = out_edges(a);
    const AdjRange entries = list.entries();
    auto hit = std::find_if(entries.begin(), entries.end(),
                            [&](const AdjEntry& e) { return e.neighbour == b && e.type_id == type_id; });
    if (hit != entries.end()) meta = edge_meta_object(*hit);
    rows.push_back(
        EdgeRow{slug_of(*this, a), slug_of(*this, b), type_name_of(*this, type_id), std::move(meta), type_id});
  }
  return rows;
}

// Metadata that holds nothing shows as none, from the files as from the edge store.
std::optional<json::Value> Database::edge_meta_object(const AdjEntry& entry) const {
  if (!is_topology_meta_ref(entry.meta)) return edge_store_.meta_object(entry);
  std::optional<json::Value> meta = topology_edge_meta_value(*this, entry.meta);
  if (meta && meta->is_object() && meta->as_object().empty()) return std::nullopt;
  return meta;
}

std::vector<EdgeRow> Database::edges_from(std::string_view key) const {
  std::vector<EdgeRow> rows;
  const EdgeListView list = out_edges(seahash(key));
  rows.reserve(list.entries().size());
  for (const AdjEntry& entry : list.entries()) {
    rows.push_back(edge_row(*this, std::string(key), slug_of(*this, entry.neighbour), entry));
  }
  return rows;
}

std::vector<EdgeRow> Database::edges_to(std::string_view key) const {
  std::vector<EdgeRow> rows;
  const EdgeListView list = in_edges(seahash(key));
  rows.reserve(list.entries().size());
  for (const AdjEntry& entry : list.entries()) {
    rows.push_back(edge_row(*this, slug_of(*this, entry.neighbour), std::string(key), entry));
  }
  return rows;
}

std::vector<EdgeRow> Database::edges_between(std::string_view from_collection, std::string_view to_collection) const {
  const std::uint64_t from_hash = seahash(from_collection), to_hash = seahash(to_collection);
  std::vector<EdgeRow> rows;
  for_each_collected_node(*this, [&](NodeId id, const NodeRef& node) {
    if (seahash(node.collection) != from_hash) return;
    const EdgeListView list = out_edges(id);
    for (const AdjEntry& entry : list.entries()) {
      const std::optional<std::string> target_collection = collection_of(*this, entry.neighbour);
      if (!target_collection || seahash(*target_collection) != to_hash) continue;
      rows.push_back(edge_row(*this, std::string(node.slug), slug_of(*this, entry.neighbour), entry));
    }
  });
  return rows;
}

std::vector<std::array<std::string, 3>> Database::edge_schema() const {
  using Triple = std::tuple<std::string, std::string, std::string>;
  absl::flat_hash_set<Triple> seen;
  if (edge_store_.has_type_names() || topology_.files()) {
    for_each_collected_node(*this, [&](NodeId id, const NodeRef& node) {
      const EdgeListView list = out_edges(id);
      for (const AdjEntry& entry : list.entries()) {
        std::optional<std::string_view> name = type_name_view(*this, entry.type_id);
        const std::optional<std::string> target_collection = collection_of(*this, entry.neighbour);
        if (!name || !target_collection) continue;
        room_for_one(seen);
        seen.emplace(std::string(node.collection), std::string(*name), *target_collection);
      }
    });
  }
  std::vector<Triple> sorted(seen.begin(), seen.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::array<std::string, 3>> triples;
  triples.reserve(sorted.size());
  for (auto& [source, name, target] : sorted)
    triples.push_back({std::move(source), std::move(name), std::move(target)});
  return triples;
}

std::vector<std::string> Database::edge_types_from_collection(std::string_view collection) const {
  const std::uint64_t hash = seahash(collection);
  absl::flat_hash_map<std::uint64_t, std::string_view> names;
  for_each_collected_node(*this, [&](NodeId id, const NodeRef& node) {
    if (seahash(node.collection) != hash) return;
    const EdgeListView list = out_edges(id);
    for (const AdjEntry& entry : list.entries()) {
      if (names.contains(entry.type_id)) continue;
      if (std::optional<std::string_view> name = type_name_view(*this, entry.type_id)) {
        room_for_one(names);
        names.emplace(entry.type_id, *name);
      }
    }
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (const auto& [type_id, name] : names) sorted.emplace_back(name);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace varnoke
