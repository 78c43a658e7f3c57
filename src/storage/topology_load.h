// Reading a topology file set whole and decoding its nodes and edges, for the non-paged opens of a
// directory whose nodes and edges live in files (persist/ puts them into the database).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/node_id.h"
#include "geo/spatial_meta.h"
#include "storage/mapped_bytes.h"
#include "storage/topology_builder.h"

namespace varnoke {

struct TopologyImages;

// The bytes of the files of one set. spatial, edgemeta, collections and endpoints are empty when
// their file is missing.
struct TopologyBuffers {
  std::string_view nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections, endpoints;
};

TopologyBuffers buffers_of(const TopologyImages& images);

// The files of one set, mapped (read where they cannot be), for a load that reads them once.
struct MappedTopologyFiles {
  MappedBytes nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections, endpoints;
};

TopologyBuffers buffers_of(const MappedTopologyFiles& files);

// As read_topology_images, the files mapped instead of copied.
MappedTopologyFiles map_topology_files(const std::string& dir);

// Reads the files of `dir` whole. nodes, adj_fwd, adj_rev, idx, slugs and dict must be readable;
// the others read as empty when missing. Throws IoError.
TopologyImages read_topology_images(const std::string& dir);

// One edge of a set: its target (row and id; the source is the row whose range of edges holds it);
// type_index indexes the set's edge type names, meta the set's parsed metadata.
struct DecodedTopologyEdge {
  NodeId target = 0;
  std::uint64_t target_row = 0;
  std::uint32_t type_index = 0;
  std::uint32_t meta = kNoDecodedMeta;
  static constexpr std::uint32_t kNoDecodedMeta = UINT32_MAX;  // none, or not UTF-8 JSON text
};

// One node row, its texts viewing the decoder's buffers and names (valid while the decoder is).
struct DecodedTopologyNode {
  NodeId node_id = 0;
  std::string_view slug;
  std::string_view collection;  // empty: the node has no collection name
  std::optional<SpatialMeta> spatial_meta;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
};

struct DecodedTopology {
  bool has_spatial_file = false;
  // spatial_meta comes from spatial.bin, and without that file is left for the caller to derive
  // from the payload.
  std::vector<DecodedTopologyNode> nodes;  // in row order; rows whose slug is not UTF-8 are left out
  // The id of every row, node rows then endpoint rows; none for a node row left out.
  std::vector<std::optional<NodeId>> row_ids;
  std::vector<std::string> edge_type_names;
  // Every row's outgoing edges in file order, row after row: those of row r are
  // edges[edge_start[r], edge_start[r + 1]) (row_ids.size() + 1 starts).
  std::vector<DecodedTopologyEdge> edges;
  std::vector<std::uint64_t> edge_start;
  // The edges' metadata in edge order; an edge's meta indexes it (some may belong to no edge).
  std::vector<json::Value> metas;
};

// A set whose headers, counts and offsets were checked, and the id of every row; its nodes and its
// edges then decode apart, each on a thread of its own if the caller likes (neither changes the
// decoder). An entry that merely names an unknown row or type is left out, unknown metadata reads
// as none.
class TopologyDecoder {
 public:
  // Throws IoError when a header, count or offset is damaged.
  explicit TopologyDecoder(const TopologyBuffers& buffers);

  // Fills the nodes and has_spatial_file of `out`.
  void decode_nodes(DecodedTopology& out) const;
  // Fills the row_ids, edge_type_names, edges, edge_start and metas of `out`.
  void decode_edges(DecodedTopology& out) const;

  struct Layout;

 private:
  TopologyBuffers buffers_;
  std::shared_ptr<const Layout> layout_;
  std::vector<std::optional<NodeId>> row_ids_;
};

// Every node and edge of the set, on the caller's thread. Throws IoError as TopologyDecoder does.
DecodedTopology decode_topology(const TopologyBuffers& buffers);

}  // namespace varnoke
