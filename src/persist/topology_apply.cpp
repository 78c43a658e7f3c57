#include "persist/topology_apply.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "geo/geometry.h"
#include "storage/topology_load.h"

namespace varnoke {

namespace {

std::unique_ptr<SpatialMeta> node_spatial_meta(const Database& db, bool has_spatial_file,
                                               const TopologyNodeEntry& node) {
  if (has_spatial_file) return node.spatial_meta ? std::make_unique<SpatialMeta>(*node.spatial_meta) : nullptr;
  std::optional<json::Value> payload = db.payload_store.read_json_value(node.payload_offset, node.payload_len);
  if (!payload) return nullptr;
  std::optional<SpatialMeta> meta = spatial_meta_of(*payload);
  return meta ? std::make_unique<SpatialMeta>(*meta) : nullptr;
}

void apply_nodes(Database& db, DecodedTopology& topology) {
  db.nodes.reserve(db.nodes.size() + topology.nodes.size());
  db.number_columns.clear();
  db.text_columns.clear();
  for (TopologyNodeEntry& row : topology.nodes) {
    NodeData node;
    node.slug = std::move(row.slug);
    node.collection = row.collection;
    node.spatial_meta = node_spatial_meta(db, topology.has_spatial_file, row);
    node.payload_offset = row.payload_offset;
    node.payload_len = row.payload_len;
    db.nodes.load(row.node_id, node);
  }
}

void apply_edges(Database& db, DecodedTopology& topology) {
  const std::vector<std::string>& names = topology.edge_type_names;
  std::vector<std::uint64_t> type_hashes;
  type_hashes.reserve(names.size());
  for (const std::string& name : names) type_hashes.push_back(seahash(name));
  for (DecodedTopologyEdge& edge : topology.edges) {
    const std::string& name = names[edge.type_index];
    const std::uint64_t type_id = type_hashes[edge.type_index];
    if (edge.meta) {
      try {
        db.edge_store.insert_edge_with_meta(edge.source, edge.target, type_id, name, std::move(*edge.meta),
                                            EdgeStore::KeyedLink::Append);
        continue;
      } catch (const Error&) {
        // The metadata cannot be held: keep the edge without it.
      }
    }
    db.edge_store.insert_edge(edge.source, edge.target, type_id, name);
  }
}

}  // namespace

void load_topology_into_memory(Database& db, const TopologyBuffers& buffers) {
  DecodedTopology topology = decode_topology(buffers);
  apply_nodes(db, topology);
  apply_edges(db, topology);
  db.recount_loose_ends();
}

}  // namespace varnoke
