#include "storage/topology_load.h"

#include <array>
#include <cerrno>
#include <optional>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"

namespace varnoke {

// The set after its headers were checked, with the counts of the optional buffers.
struct TopologyDecoder::Layout {
  TopologyLayout layout;
  std::uint64_t rows = 0;  // nodes and endpoints
  std::uint64_t spatial_count = 0;
  std::uint64_t meta_count = 0;
};

namespace {

std::string read_required(const std::string& dir, const TopologyFileKind& kind) {
  return File::open(dir + "/" + std::string(kind.name), OpenMode::Read).read_all();
}

// An optional file, empty when it does not exist. Written, it holds at least its header: an empty
// one was cut, and must not pass for a missing one.
std::string read_optional(const std::string& dir, const TopologyFileKind& kind) {
  std::string image;
  try {
    image = read_required(dir, kind);
  } catch (const IoError& error) {
    if (error.os_errno() == ENOENT) return {};
    throw;
  }
  if (image.empty()) throw_topology_damaged(kind.name, "the file is empty");
  return image;
}

MappedBytes map_required(const std::string& dir, const TopologyFileKind& kind) {
  return MappedBytes::map_file(dir + "/" + std::string(kind.name));
}

// As read_optional.
MappedBytes map_optional(const std::string& dir, const TopologyFileKind& kind) {
  MappedBytes image;
  try {
    image = map_required(dir, kind);
  } catch (const IoError& error) {
    if (error.os_errno() == ENOENT) return {};
    throw;
  }
  if (image.bytes().empty()) throw_topology_damaged(kind.name, "the file is empty");
  return image;
}

using LoadLayout = TopologyDecoder::Layout;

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

std::optional<SpatialMeta> row_spatial_meta(const TopologyBuffers& b, const LoadLayout& l, const NodeRecord& record) {
  if (b.spatial.empty() || record.spatial_index == kTopologyNone || record.spatial_index >= l.spatial_count) {
    return std::nullopt;
  }
  const FixedTable records(b.spatial, kTopologyTableStart, l.spatial_count, kSpatialRecordSize);
  return read_spatial_record(records, record.spatial_index);
}

// The id of every row: none for a node row whose slug is not UTF-8.
std::vector<std::optional<NodeId>> decode_row_ids(const TopologyBuffers& b, const LoadLayout& l) {
  const std::uint64_t n = l.layout.node_count;
  std::vector<std::optional<NodeId>> ids(l.rows);
  for (std::uint64_t r = 0; r < n; ++r) {
    if (const std::optional<std::string_view> slug = offset_table_str(b.slugs, n, r)) ids[r] = seahash(*slug);
  }
  const FixedTable endpoints(b.endpoints, kTopologyTableStart, l.layout.endpoint_count, kEndpointIdSize);
  for (std::uint64_t i = 0; i < endpoints.size(); ++i) ids[n + i] = endpoints.u64_at(i);
  return ids;
}

// The node rows that hold an id into `out`.
void decode_nodes(const TopologyBuffers& b, const LoadLayout& l, const std::vector<std::optional<NodeId>>& ids,
                  std::vector<DecodedTopologyNode>& out) {
  const std::uint64_t n = l.layout.node_count;
  out.reserve(n);
  const FixedTable records(b.nodes, kTopologyTableStart, n, node_record_size(l.layout.nodes_version));
  for (std::uint64_t r = 0; r < n; ++r) {
    if (!ids[r]) continue;
    const NodeRecord record = read_node_record(records, l.layout.nodes_version, r);
    DecodedTopologyNode& node = out.emplace_back();
    node.node_id = *ids[r];
    node.slug = *offset_table_str(b.slugs, n, r);  // read for the row's id
    const std::vector<std::string>& names = l.layout.collection_names;
    if (record.collection_id < names.size()) node.collection = names[record.collection_id];
    node.spatial_meta = row_spatial_meta(b, l, record);
    node.payload_offset = record.payload_offset;
    node.payload_len = record.payload_len;
  }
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

// Edges between rows (every kept edge's ends hold ids) in row order, then the edges of known
// types in rows at all. The second pass reads the target rows' ids a few edges ahead: read as the
// edges come, each would wait for memory.
void decode_edges(const TopologyBuffers& b, const LoadLayout& l, DecodedTopology& out) {
  const std::vector<std::optional<NodeId>>& ids = out.row_ids;
  out.edge_type_names = l.layout.edge_type_names;
  const std::uint64_t type_count = l.layout.edge_type_names.size();
  std::uint64_t entries = 0;
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    if (ids[r]) entries += adjacency_block(b.adj_fwd, l.rows, r)->size();  // checked by check_loadable
  }
  std::vector<DecodedTopologyEdge>& edges = out.edges;
  edges.reserve(entries);
  out.edge_start.reserve(l.rows + 1);
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    out.edge_start.push_back(edges.size());
    if (!ids[r]) continue;
    const TopologyAdjacency block = *adjacency_block(b.adj_fwd, l.rows, r);  // checked by check_loadable
    for (const TopologyAdjEntry& entry : block) {
      if (entry.neighbour_row >= l.rows || entry.type_id >= type_count) continue;
      DecodedTopologyEdge& edge = edges.emplace_back();
      edge.target_row = entry.neighbour_row;
      edge.type_index = entry.type_id;
      if (std::optional<json::Value> meta = entry_meta(b, l, entry.meta_ref)) {
        if (out.metas.size() >= DecodedTopologyEdge::kNoDecodedMeta) {
          throw_topology_damaged(kEdgeMetaFile.name, "more entries hold metadata than a load can keep");
        }
        edge.meta = static_cast<std::uint32_t>(out.metas.size());
        out.metas.push_back(std::move(*meta));
      }
    }
  }
  out.edge_start.push_back(edges.size());

  constexpr std::size_t kAhead = 16;
  std::size_t kept = 0;
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    const std::uint64_t begin = out.edge_start[r];
    const std::uint64_t end = out.edge_start[r + 1];
    out.edge_start[r] = kept;
    for (std::uint64_t e = begin; e < end; ++e) {
      if (e + kAhead < edges.size()) __builtin_prefetch(&ids[edges[e + kAhead].target_row]);
      const std::optional<NodeId>& target = ids[edges[e].target_row];
      if (!target) continue;
      edges[kept] = edges[e];
      edges[kept++].target = *target;
    }
  }
  out.edge_start[l.rows] = kept;
  edges.resize(kept);
}

}  // namespace

TopologyBuffers buffers_of(const TopologyImages& images) {
  return TopologyBuffers{images.nodes, images.adj_fwd, images.adj_rev,  images.idx,         images.slugs,
                         images.dict,  images.spatial, images.edgemeta, images.collections, images.endpoints};
}

TopologyBuffers buffers_of(const MappedTopologyFiles& files) {
  return TopologyBuffers{files.nodes.bytes(),    files.adj_fwd.bytes(),  files.adj_rev.bytes(),
                         files.idx.bytes(),      files.slugs.bytes(),    files.dict.bytes(),
                         files.spatial.bytes(),  files.edgemeta.bytes(), files.collections.bytes(),
                         files.endpoints.bytes()};
}

namespace {

// The files of `dir`, each taken by `required` or `optional` (read or mapped).
template <class Files, class Required, class Optional>
Files topology_files(const std::string& dir, Required required, Optional optional) {
  Files files;
  files.nodes = required(dir, kNodesFile);
  files.adj_fwd = required(dir, kAdjFwdFile);
  files.adj_rev = required(dir, kAdjRevFile);
  files.idx = required(dir, kIdxFile);
  files.slugs = required(dir, kSlugsFile);
  files.dict = required(dir, kDictFile);
  files.spatial = optional(dir, kSpatialFile);
  files.edgemeta = optional(dir, kEdgeMetaFile);
  files.collections = optional(dir, kCollectionsFile);
  files.endpoints = optional(dir, kEndpointsFile);
  return files;
}

}  // namespace

MappedTopologyFiles map_topology_files(const std::string& dir) {
  return topology_files<MappedTopologyFiles>(dir, map_required, map_optional);
}

TopologyImages read_topology_images(const std::string& dir) {
  return topology_files<TopologyImages>(dir, read_required, read_optional);
}

TopologyDecoder::TopologyDecoder(const TopologyBuffers& buffers)
    : buffers_(buffers), layout_(std::make_shared<const Layout>(check_loadable(buffers))) {
  row_ids_ = decode_row_ids(buffers_, *layout_);
}

void TopologyDecoder::decode_nodes(DecodedTopology& out) const {
  out.has_spatial_file = !buffers_.spatial.empty();
  varnoke::decode_nodes(buffers_, *layout_, row_ids_, out.nodes);
}

void TopologyDecoder::decode_edges(DecodedTopology& out) const {
  out.row_ids = row_ids_;
  varnoke::decode_edges(buffers_, *layout_, out);
}

DecodedTopology decode_topology(const TopologyBuffers& buffers) {
  const TopologyDecoder decoder(buffers);
  DecodedTopology topology;
  decoder.decode_nodes(topology);
  decoder.decode_edges(topology);
  return topology;
}

}  // namespace varnoke
