// Edge lookups: adjacency views, single edges, path rows, edge metadata, and the listings and
// summaries of the in-memory edges that the binding returns.
#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/edge_row.h"

namespace varnoke {

namespace {

EdgeListView borrowed_list(const std::vector<AdjEntry>* list) {
  return list != nullptr ? EdgeListView(std::span<const AdjEntry>(*list)) : EdgeListView();
}

std::optional<std::string> slug_of(const Database& db, NodeId id) {
  auto it = db.nodes.find(id);
  if (it == db.nodes.end()) return std::nullopt;
  return it->second.slug;
}

// The node's collection name when it is held in memory and has one.
const std::string* collection_of(const Database& db, NodeId id) {
  auto it = db.nodes.find(id);
  if (it == db.nodes.end() || it->second.collection.empty()) return nullptr;
  return &it->second.collection;
}

std::optional<std::string> type_name_of(const EdgeStore& store, std::uint64_t type_id) {
  std::optional<std::string_view> name = store.type_name(type_id);
  if (!name) return std::nullopt;
  return std::string(*name);
}

EdgeRow edge_row(const Database& db, std::optional<std::string> from, std::optional<std::string> to,
                 const AdjEntry& entry) {
  return EdgeRow{std::move(from), std::move(to), type_name_of(db.edge_store, entry.type_id),
                 db.edge_meta_object(entry), entry.type_id};
}

}  // namespace

// The topology files' adjacency joins these two views in paged mode.
EdgeListView Database::out_edges(NodeId id) const { return borrowed_list(edge_store.outgoing(id)); }

EdgeListView Database::in_edges(NodeId id) const { return borrowed_list(edge_store.incoming(id)); }

std::optional<std::pair<std::string, json::Value>> Database::find_edge(NodeId from, NodeId to,
                                                                       std::uint64_t edge_type) const {
  EdgeListView edges = out_edges(from);
  for (const AdjEntry& entry : edges.entries()) {
    if (entry.neighbour != to || (edge_type != 0 && entry.type_id != edge_type)) continue;
    std::string name(edge_store.type_name(entry.type_id).value_or(""));
    std::optional<json::Value> meta = edge_meta_object(entry);
    return std::pair{std::move(name), meta ? std::move(*meta) : json::Value(json::Object{})};
  }
  return std::nullopt;
}

std::vector<EdgeRow> Database::path_edge_rows(
    std::span<const NodeId> path, const absl::flat_hash_map<NodeId, std::pair<NodeId, std::uint64_t>>& parents) const {
  std::vector<EdgeRow> rows;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const NodeId a = path[i - 1], b = path[i];
    auto parent = parents.find(b);
    const std::uint64_t type_id = parent != parents.end() ? parent->second.second : 0;
    std::optional<json::Value> meta;
    if (const std::vector<AdjEntry>* list = edge_store.outgoing(a)) {
      auto hit = std::find_if(list->begin(), list->end(),
                              [&](const AdjEntry& e) { return e.neighbour == b && e.type_id == type_id; });
      if (hit != list->end()) meta = edge_store.meta_value(hit->meta);
    }
    rows.push_back(EdgeRow{slug_of(*this, a), slug_of(*this, b), type_name_of(edge_store, type_id), std::move(meta),
                           type_id});
  }
  return rows;
}

// References into the topology files' edgemeta.bin are read by the topology reader; without it
// they hold nothing.
std::optional<json::Value> Database::edge_meta_value(MetaRef ref) const {
  if (ref < kNoMeta) return std::nullopt;
  return edge_store.meta_value(ref);
}

std::optional<json::Value> Database::edge_meta_object(const AdjEntry& entry) const {
  return edge_store.meta_object(entry);
}

std::vector<EdgeRow> Database::edges_from(std::string_view key) const {
  std::vector<EdgeRow> rows;
  const std::vector<AdjEntry>* list = edge_store.outgoing(seahash(key));
  if (list == nullptr) return rows;
  rows.reserve(list->size());
  for (const AdjEntry& entry : *list) rows.push_back(edge_row(*this, std::string(key), slug_of(*this, entry.neighbour), entry));
  return rows;
}

std::vector<EdgeRow> Database::edges_to(std::string_view key) const {
  std::vector<EdgeRow> rows;
  const std::vector<AdjEntry>* list = edge_store.incoming(seahash(key));
  if (list == nullptr) return rows;
  rows.reserve(list->size());
  for (const AdjEntry& entry : *list) rows.push_back(edge_row(*this, slug_of(*this, entry.neighbour), std::string(key), entry));
  return rows;
}

std::vector<EdgeRow> Database::edges_between(std::string_view from_collection, std::string_view to_collection) const {
  const std::uint64_t from_hash = seahash(from_collection), to_hash = seahash(to_collection);
  std::vector<EdgeRow> rows;
  for (const auto& [id, node] : nodes) {
    if (node.collection.empty() || seahash(node.collection) != from_hash) continue;
    const std::vector<AdjEntry>* list = edge_store.outgoing(id);
    if (list == nullptr) continue;
    for (const AdjEntry& entry : *list) {
      const std::string* target_collection = collection_of(*this, entry.neighbour);
      if (target_collection == nullptr || seahash(*target_collection) != to_hash) continue;
      rows.push_back(edge_row(*this, node.slug, slug_of(*this, entry.neighbour), entry));
    }
  }
  return rows;
}

std::vector<std::array<std::string, 3>> Database::edge_schema() const {
  using Triple = std::tuple<std::string_view, std::string_view, std::string_view>;
  absl::flat_hash_set<Triple> seen;
  if (edge_store.has_type_names()) {
    for (const auto& [id, node] : nodes) {
      if (node.collection.empty()) continue;
      const std::vector<AdjEntry>* list = edge_store.outgoing(id);
      if (list == nullptr) continue;
      for (const AdjEntry& entry : *list) {
        std::optional<std::string_view> name = edge_store.type_name(entry.type_id);
        const std::string* target_collection = collection_of(*this, entry.neighbour);
        if (name && target_collection != nullptr) seen.emplace(node.collection, *name, *target_collection);
      }
    }
  }
  std::vector<Triple> sorted(seen.begin(), seen.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::array<std::string, 3>> triples;
  triples.reserve(sorted.size());
  for (const auto& [source, name, target] : sorted) {
    triples.push_back({std::string(source), std::string(name), std::string(target)});
  }
  return triples;
}

std::vector<std::string> Database::edge_types_from_collection(std::string_view collection) const {
  const std::uint64_t hash = seahash(collection);
  absl::flat_hash_map<std::uint64_t, std::string_view> names;
  for (const auto& [id, node] : nodes) {
    if (node.collection.empty() || seahash(node.collection) != hash) continue;
    const std::vector<AdjEntry>* list = edge_store.outgoing(id);
    if (list == nullptr) continue;
    for (const AdjEntry& entry : *list) {
      if (names.contains(entry.type_id)) continue;
      if (std::optional<std::string_view> name = edge_store.type_name(entry.type_id)) names.emplace(entry.type_id, *name);
    }
  }
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (const auto& [type_id, name] : names) sorted.emplace_back(name);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace varnoke
