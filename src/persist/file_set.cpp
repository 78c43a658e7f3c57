#include "persist/file_set.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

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
  bool all_files = db.vectors().has_vector_stores();
  db.vectors().for_each_vector_store(
      [&](const std::string&, const VectorStore& store) { all_files = all_files && store.is_file_backed(); });
  snapshot.has_vector_files = all_files;
  if (all_files) {
    // Compaction writes each file whole from its store: an open finds at least these many vectors,
    // the file's first records holding their ids.
    std::vector<SnapVectorCount>& counts = snapshot.vector_counts.emplace();
    db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
      VectorIdDigest ids;
      store.for_each([&](NodeId id, std::span<const float>) { ids.add(id); });
      counts.push_back({field, store.size(), ids.value()});
    });
    std::sort(counts.begin(), counts.end(),
              [](const SnapVectorCount& a, const SnapVectorCount& b) { return a.field < b.field; });
  }
  if (all_files || !db.vectors().has_vector_stores()) return;
  std::vector<SnapVector> vectors;
  db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    store.for_each([&](NodeId id, std::span<const float> values) {
      NodeView node = db.node_data(id);
      if (!node) return;
      vectors.push_back(SnapVector{std::string(node->slug), field, std::vector<float>(values.begin(), values.end())});
    });
  });
  if (!vectors.empty()) snapshot.vectors = std::move(vectors);
}

SnapHnsw snap_hnsw(const std::string& field, HnswSettings settings, Metric metric, const HnswGraph& graph) {
  SnapHnsw snap;
  snap.field = field;
  snap.version = 1;
  snap.m = settings.m;
  snap.ef_construction = settings.ef_construction;
  snap.metric = metric;
  snap.graph = graph;
  return snap;
}

// Every graph, then, with an empty graph, every field whose graph is gone (DROP INDEX) but whose
// metric or parameters differ from the defaults: its exact searches keep that metric after a reopen.
void list_hnsw(const Database& db, Snapshot& snapshot) {
  std::vector<SnapHnsw> list;
  db.vectors().for_each_hnsw([&](const std::string& field, const HnswGraph& graph) {
    list.push_back(snap_hnsw(field, db.vectors().hnsw_settings(field), db.vectors().metric(field), graph));
  });
  std::map<std::string, std::pair<HnswSettings, Metric>> graphless;
  db.vectors().for_each_hnsw_settings([&](const std::string& field, HnswSettings settings, Metric metric) {
    if (db.vectors().hnsw(field) == nullptr && (settings != HnswSettings{} || metric != Metric::Cosine)) {
      graphless.emplace(field, std::pair(settings, metric));
    }
  });
  for (const auto& [field, recorded] : graphless) {
    list.push_back(snap_hnsw(field, recorded.first, recorded.second, HnswGraph::with_m(recorded.first.m)));
  }
  if (!list.empty()) snapshot.hnsw_indexes = std::move(list);
}

void list_btrees(const Database& db, Snapshot& snapshot) {
  if (!db.indexes().has_btrees()) return;
  std::vector<SnapBtree>& list = snapshot.btree_indexes.emplace();
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex& index) {
    SnapBtree& snap = list.emplace_back();
    snap.collection_hash = key.first;
    snap.field = key.second;
    for (const auto& [scalar, ids] : index.entries()) snap.entries.emplace_back(scalar, ids.to_vector());
  });
}

}  // namespace

Snapshot build_snapshot(const Database& db) {
  Snapshot snapshot;
  snapshot.is_disk_backed = true;
  snapshot.topology_in_files = true;
  std::vector<TableSchema>& schemas = snapshot.schemas.emplace();
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) { schemas.push_back(schema); });
  list_vectors(db, snapshot);
  list_hnsw(db, snapshot);
  list_btrees(db, snapshot);
  return snapshot;
}

void for_each_live_node(const Database& db, absl::FunctionRef<void(NodeId, const NodeRef&)> visit) {
  db.nodes().for_each(visit);
  for_each_topology_node(db, [&](NodeId id, const NodeData& node) { visit(id, node.ref()); });
}

namespace {

// The metadata text of an edge of the edge store: "{}" for metadata that holds nothing, which is
// still metadata (an update assigns to it), none for an edge linked without.
std::optional<std::string> memory_meta_text(const Database& db, const AdjEntry& entry) {
  if (entry.meta < 0) return std::nullopt;
  const std::optional<json::Value> meta = db.edge_meta_object(entry);
  return meta ? json::to_string(*meta) : std::string("{}");
}

}  // namespace

std::vector<TopologyEdgeEntry> topology_edge_entries(const Database& db) {
  std::vector<TopologyEdgeEntry> edges;
  // The file edges first: a node's list shows them before the edges linked since, and the builder
  // keeps that order among parallel edges.
  for_each_topology_edge(db, [&](NodeId source, const AdjEntry& entry) {
    TopologyEdgeEntry& edge = edges.emplace_back();
    edge.from = source;
    edge.to = entry.neighbour;
    edge.edge_type = std::string(topology_edge_type_name(db, entry.type_id).value_or(""));
    if (!is_topology_meta_ref(entry.meta)) {  // updated since the files were served
      edge.meta = memory_meta_text(db, entry);
    } else if (auto meta = topology_edge_meta_text(db, entry.meta)) {
      edge.meta = std::string(*meta);
    }
  });
  for (const auto& [source, list] : db.edge_store().outgoing_lists()) {
    for (const AdjEntry& entry : list) {
      TopologyEdgeEntry& edge = edges.emplace_back();
      edge.from = source;
      edge.to = entry.neighbour;
      edge.edge_type = edge_type_text(db.edge_store(), entry.type_id);
      edge.meta = memory_meta_text(db, entry);
    }
  }
  return edges;
}

}  // namespace varnoke
