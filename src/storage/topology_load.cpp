#include "storage/topology_load.h"

#include <array>
#include <cerrno>
#include <optional>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "geo/geometry.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"

namespace varnoke {

namespace {

std::string read_required(const std::string& dir, const TopologyFileKind& kind) {
  return File::open(dir + "/" + std::string(kind.name), OpenMode::Read).read_all();
}

std::string read_optional(const std::string& dir, const TopologyFileKind& kind) {
  try {
    return read_required(dir, kind);
  } catch (const IoError& error) {
    if (error.os_errno() == ENOENT) return {};
    throw;
  }
}

// The set after its headers were checked, with the counts of the optional buffers.
struct LoadLayout {
  TopologyLayout layout;
  std::uint64_t rows = 0;  // nodes and endpoints
  std::uint64_t spatial_count = 0;
  std::uint64_t meta_count = 0;
};

// Everything the load follows must lie within its buffer, so that the load itself cannot fail.
LoadLayout check_loadable(const TopologyBuffers& b) {
  LoadLayout l{validate_topology(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict, b.endpoints)};
  const std::uint64_t n = l.layout.node_count;
  l.rows = n + l.layout.endpoint_count;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (!offset_table_entry(b.slugs, n, r)) throw_topology_damaged(kSlugsFile.name, "a slug lies outside the file");
  }
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    if (!adjacency_block(b.adj_fwd, l.rows, r)) {
      throw_topology_damaged(kAdjFwdFile.name, "a row block lies outside the file");
    }
  }
  if (!b.spatial.empty()) {
    if (b.spatial.size() < 24) throw_topology_damaged(kSpatialFile.name, "the file ends before its count");
    l.spatial_count = read_u64_at(b.spatial, 16);
    if (!table_fits(b.spatial.size(), kTopologyTableStart, l.spatial_count, kSpatialRecordSize)) {
      throw_topology_damaged(kSpatialFile.name, "the records run past the end of the file");
    }
  }
  if (!b.edgemeta.empty()) {
    if (b.edgemeta.size() < 24) throw_topology_damaged(kEdgeMetaFile.name, "the file ends before its count");
    l.meta_count = read_u64_at(b.edgemeta, 16);
    for (std::uint64_t i = 0; i < l.meta_count; ++i) {
      if (!offset_table_entry(b.edgemeta, l.meta_count, i)) {
        throw_topology_damaged(kEdgeMetaFile.name, "an entry lies outside the file");
      }
    }
  }
  return l;
}

std::unique_ptr<SpatialMeta> row_spatial_meta(const Database& db, const TopologyBuffers& b, const LoadLayout& l,
                                              const NodeRecord& record) {
  if (b.spatial.empty()) {
    std::optional<json::Value> payload = db.payload_store.read_json_value(record.payload_offset, record.payload_len);
    if (!payload) return nullptr;
    std::optional<SpatialMeta> meta = spatial_meta_of(*payload);
    return meta ? std::make_unique<SpatialMeta>(*meta) : nullptr;
  }
  if (record.spatial_index == kTopologyNone || record.spatial_index >= l.spatial_count) return nullptr;
  const FixedTable records(b.spatial, kTopologyTableStart, l.spatial_count, kSpatialRecordSize);
  return std::make_unique<SpatialMeta>(read_spatial_record(records, record.spatial_index));
}

// The id of every row (none for a node row whose slug is not UTF-8).
std::vector<std::optional<NodeId>> load_nodes(Database& db, const TopologyBuffers& b, const LoadLayout& l) {
  const std::uint64_t n = l.layout.node_count;
  std::vector<std::optional<NodeId>> ids(l.rows);
  db.nodes.reserve(db.nodes.size() + n);
  db.number_columns.clear();
  const FixedTable records(b.nodes, kTopologyTableStart, n, node_record_size(l.layout.nodes_version));
  for (std::uint64_t r = 0; r < n; ++r) {
    std::optional<std::string_view> slug = offset_table_str(b.slugs, n, r);
    if (!slug) continue;
    const NodeId id = seahash(*slug);
    ids[r] = id;
    const NodeRecord record = read_node_record(records, l.layout.nodes_version, r);
    std::string_view collection;
    const std::vector<std::string>& names = l.layout.collection_names;
    if (record.collection_id < names.size()) collection = names[record.collection_id];
    NodeData node;
    node.slug = std::string(*slug);
    node.collection = std::string(collection);
    node.spatial_meta = row_spatial_meta(db, b, l, record);
    node.payload_offset = record.payload_offset;
    node.payload_len = record.payload_len;
    db.nodes.load(id, node);
  }
  const FixedTable endpoints(b.endpoints, kTopologyTableStart, l.layout.endpoint_count, kEndpointIdSize);
  for (std::uint64_t i = 0; i < endpoints.size(); ++i) ids[n + i] = endpoints.u64_at(i);
  return ids;
}

// The parsed metadata of an entry; none without one, or when it is not UTF-8 JSON text.
std::optional<json::Value> entry_meta(const TopologyBuffers& b, const LoadLayout& l, std::uint32_t meta_ref) {
  if (meta_ref == kTopologyNone || meta_ref >= l.meta_count) return std::nullopt;
  std::optional<std::string_view> text = offset_table_str(b.edgemeta, l.meta_count, meta_ref);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

void load_edges(Database& db, const TopologyBuffers& b, const LoadLayout& l,
                const std::vector<std::optional<NodeId>>& ids) {
  const std::vector<std::string>& names = l.layout.edge_type_names;
  std::vector<std::uint64_t> type_hashes;
  type_hashes.reserve(names.size());
  for (const std::string& name : names) type_hashes.push_back(seahash(name));
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    if (!ids[r]) continue;
    const TopologyAdjacency block = *adjacency_block(b.adj_fwd, l.rows, r);  // checked by check_loadable
    for (const TopologyAdjEntry& entry : block) {
      if (entry.neighbour_row >= l.rows || !ids[entry.neighbour_row] || entry.type_id >= names.size()) continue;
      const NodeId source = *ids[r], target = *ids[entry.neighbour_row];
      const std::uint64_t type_id = type_hashes[entry.type_id];
      if (std::optional<json::Value> meta = entry_meta(b, l, entry.meta_ref)) {
        try {
          db.edge_store.insert_edge_with_meta(source, target, type_id, names[entry.type_id], std::move(*meta));
          continue;
        } catch (const Error&) {
          // The metadata cannot be held: keep the edge without it.
        }
      }
      db.edge_store.insert_edge(source, target, type_id, names[entry.type_id]);
    }
  }
}

}  // namespace

TopologyBuffers buffers_of(const TopologyImages& images) {
  return TopologyBuffers{images.nodes,   images.adj_fwd,  images.adj_rev,     images.idx,
                         images.slugs,   images.dict,     images.spatial,     images.edgemeta,
                         images.collections, images.endpoints};
}

TopologyImages read_topology_images(const std::string& dir) {
  TopologyImages images;
  images.nodes = read_required(dir, kNodesFile);
  images.adj_fwd = read_required(dir, kAdjFwdFile);
  images.adj_rev = read_required(dir, kAdjRevFile);
  images.idx = read_required(dir, kIdxFile);
  images.slugs = read_required(dir, kSlugsFile);
  images.dict = read_required(dir, kDictFile);
  images.spatial = read_optional(dir, kSpatialFile);
  images.edgemeta = read_optional(dir, kEdgeMetaFile);
  images.collections = read_optional(dir, kCollectionsFile);
  images.endpoints = read_optional(dir, kEndpointsFile);
  return images;
}

void load_topology_into_memory(Database& db, const TopologyBuffers& buffers) {
  const LoadLayout layout = check_loadable(buffers);
  const std::vector<std::optional<NodeId>> ids = load_nodes(db, buffers, layout);
  load_edges(db, buffers, layout, ids);
}

std::vector<std::pair<NodeId, SpatialMeta>> collect_spatial_metas(const Database& db) {
  std::vector<std::pair<NodeId, SpatialMeta>> metas;
  db.nodes.for_each([&](NodeId id, const NodeRef& node) {
    if (node.spatial_meta) metas.emplace_back(id, *node.spatial_meta);
  });
  if (!db.topology_files) return metas;
  const TopologyFiles& files = *db.topology_files;
  for (std::uint64_t row = 0; row < files.node_count(); ++row) {
    std::optional<SpatialMeta> meta = files.spatial_meta_of_row(row);
    if (!meta) continue;
    std::optional<NodeId> id = files.row_node_id(row);
    if (!id || db.nodes.contains(*id)) continue;
    metas.emplace_back(*id, *meta);
  }
  return metas;
}

}  // namespace varnoke
