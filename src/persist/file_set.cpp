#include "persist/file_set.h"

#include <cstdio>

#include "common/json_value.h"
#include "core/topology_lookups.h"
#include "persist/snapshot.h"
#include "schema/btree.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

// A type id without a recorded name is written as 16 lowercase hexadecimal digits.
std::string edge_type_text(const EdgeStore& store, std::uint64_t type_id) {
  if (auto name = store.type_name(type_id)) return std::string(*name);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(type_id));
  return text;
}

void list_vectors(const Database& db, Snapshot& snapshot) {
  bool all_files = !db.vectors.vector_stores.empty();
  for (const auto& [field, store] : db.vectors.vector_stores) all_files = all_files && store->is_file_backed();
  snapshot.has_vector_files = all_files;
  if (all_files || db.vectors.vector_stores.empty()) return;
  std::vector<SnapVector> vectors;
  for (const auto& [field, store] : db.vectors.vector_stores) {
    store->for_each([&](NodeId id, std::span<const float> values) {
      NodeView node = db.node_data(id);
      if (!node) return;
      vectors.push_back(SnapVector{std::string(node->slug), field, std::vector<float>(values.begin(), values.end())});
    });
  }
  if (!vectors.empty()) snapshot.vectors = std::move(vectors);
}

void list_hnsw(const Database& db, Snapshot& snapshot) {
  if (db.vectors.hnsw_indexes.empty()) return;
  std::vector<SnapHnsw>& list = snapshot.hnsw_indexes.emplace();
  for (const auto& [field, graph] : db.vectors.hnsw_indexes) {
    SnapHnsw& snap = list.emplace_back();
    snap.field = field;
    snap.version = 1;
    if (auto it = db.vectors.hnsw_settings.find(field); it != db.vectors.hnsw_settings.end()) {
      snap.m = it->second.first;
      snap.ef_construction = it->second.second;
    }
    if (auto it = db.vectors.vector_metrics.find(field); it != db.vectors.vector_metrics.end()) snap.metric = it->second;
    snap.graph = *graph;
  }
}

void list_btrees(const Database& db, Snapshot& snapshot) {
  if (db.indexes.btree_indexes.empty()) return;
  std::vector<SnapBtree>& list = snapshot.btree_indexes.emplace();
  for (const auto& [key, index] : db.indexes.btree_indexes) {
    SnapBtree& snap = list.emplace_back();
    snap.collection_hash = key.first;
    snap.field = key.second;
    for (const auto& [scalar, ids] : index->entries()) snap.entries.emplace_back(scalar, ids.to_vector());
  }
}

}  // namespace

Snapshot build_snapshot(const Database& db) {
  Snapshot snapshot;
  snapshot.is_disk_backed = true;
  snapshot.topology_in_files = true;
  std::vector<TableSchema>& schemas = snapshot.schemas.emplace();
  for (const auto& [name, schema] : db.indexes.schemas) schemas.push_back(*schema);
  list_vectors(db, snapshot);
  list_hnsw(db, snapshot);
  list_btrees(db, snapshot);
  return snapshot;
}

void for_each_live_node(const Database& db, absl::FunctionRef<void(NodeId, const NodeRef&)> visit) {
  db.nodes.for_each(visit);
  for_each_topology_node(db, [&](NodeId id, const NodeData& node) { visit(id, node.ref()); });
}

std::vector<TopologyEdgeEntry> topology_edge_entries(const Database& db) {
  std::vector<TopologyEdgeEntry> edges;
  for (const auto& [source, list] : db.edge_store.outgoing_lists()) {
    for (const AdjEntry& entry : list) {
      TopologyEdgeEntry& edge = edges.emplace_back();
      edge.from = source;
      edge.to = entry.neighbour;
      edge.edge_type = edge_type_text(db.edge_store, entry.type_id);
      if (auto meta = db.edge_meta_object(entry)) edge.meta = json::to_string(*meta);
    }
  }
  for_each_topology_edge(db, [&](NodeId source, const AdjEntry& entry) {
    TopologyEdgeEntry& edge = edges.emplace_back();
    edge.from = source;
    edge.to = entry.neighbour;
    edge.edge_type = std::string(topology_edge_type_name(db, entry.type_id).value_or(""));
    if (auto meta = topology_edge_meta_text(db, entry.meta)) edge.meta = std::string(*meta);
  });
  return edges;
}

}  // namespace varnoke
