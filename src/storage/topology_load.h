// Reading a topology file set whole and decoding its nodes and edges, for the non-paged opens of a
// directory whose nodes and edges live in files (persist/ puts them into the database).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/json_value.h"
#include "common/node_id.h"
#include "geo/spatial_meta.h"
#include "storage/edge_store.h"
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

// Maps the files of `dir`. nodes, adj_fwd, adj_rev, idx, slugs and dict must be readable; the
// others read as empty when missing (an empty file is a cut one and fails). Throws IoError.
MappedTopologyFiles map_topology_files(const std::string& dir);

// One node row, its texts viewing the decoder's buffers and names (valid while the decoder is).
struct DecodedTopologyNode {
  NodeId node_id = 0;
  std::string_view slug;
  std::string_view collection;  // empty: the node has no collection name
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
  std::optional<SpatialMeta> spatial_meta;  // from spatial.bin; none without that file
};

// One direction's adjacency lists of a set, decoded straight into room carved from one block: the
// list of every row that holds an id and kept edges, in row order. An edge is kept when both its
// rows hold an id and its type is known.
struct DecodedLists {
  std::unique_ptr<EdgeStore::ListBlock> block;
  std::vector<EdgeStore::LoadedList> lists;
  // The lists of endpoint rows (ids no node row holds) start here; those of node rows come before.
  std::size_t endpoint_lists_from = 0;
  std::uint64_t edges = 0;
  // A print of the edges kept that no order of them changes, but each edge's rows, type and
  // metadata entry and its place among the edges of its two rows do: the outgoing and the incoming
  // lists of one set that hold the same edges, those of each pair of rows in the same order, give
  // the same print and count.
  std::uint64_t print = 0;
};

// The outgoing lists and what their decode found beside them.
struct OutgoingEdges {
  DecodedLists lists;
  // Per edgemeta.bin entry, the MetaRef that the kept edge naming it holds (kNoMeta: none).
  std::vector<MetaRef> meta_refs;
  // Whether the incoming lists may be read from adj_rev.bin: every row's kept edges are in the
  // order of their target rows, and no edgemeta.bin entry is named by two of them.
  bool incoming_readable = true;
  // Per edge type, the place in edge order of its last kept edge (kNoEdge: none has it).
  std::vector<std::uint64_t> last_edge_of_type;
  static constexpr std::uint64_t kNoEdge = UINT64_MAX;
};

// Stores the parsed metadata of the kept edge of `source` and type `type_index`; returns the
// MetaRef its entries name.
using EdgeMetaSink = absl::FunctionRef<MetaRef(NodeId source, std::uint32_t type_index, json::Value meta)>;

// A set whose headers, counts and offsets were checked, and the id of every row; its nodes and its
// edges then decode apart, each on a thread of its own if the caller likes (none changes the
// decoder). An entry that merely names an unknown row or type is left out, unknown metadata reads
// as none.
class TopologyDecoder {
 public:
  // Throws IoError when a header, count or offset is damaged.
  explicit TopologyDecoder(const TopologyBuffers& buffers);

  const std::vector<std::string>& edge_type_names() const;
  // The entries of edgemeta.bin.
  std::uint64_t meta_count() const;

  // The node rows that hold an id (those whose slug is UTF-8), in row order, read one at a time so
  // that a load need not hold them all: their count, the id of the i-th, and the i-th.
  std::size_t node_count() const;
  NodeId node_id(std::size_t i) const { return row_ids_[node_row(i)]; }
  DecodedTopologyNode node(std::size_t i) const;
  // Without spatial.bin, a node's spatial meta is left for the caller to derive from its payload.
  bool has_spatial_file() const { return !buffers_.spatial.empty(); }
  // The outgoing lists from adj_fwd.bin, each row's edges in file order, an entry's type as
  // `type_hashes` (one per edge type name) says. Each kept edge's metadata goes to `store_meta`, in
  // edge order. Throws IoError when more entries hold metadata than a load can keep.
  OutgoingEdges decode_outgoing(std::span<const std::uint64_t> type_hashes, EdgeMetaSink store_meta) const;
  // The incoming lists from adj_rev.bin, each row's edges in file order, an entry's metadata as
  // `meta_refs` (decode_outgoing's) says; none when a row block is malformed, lists its source rows
  // out of order, or the blocks hold more entries than adj_fwd.bin's.
  std::optional<DecodedLists> decode_incoming(std::span<const std::uint64_t> type_hashes,
                                              std::span<const MetaRef> meta_refs) const;

  struct Layout;

 private:
  bool has_id(std::uint64_t row) const { return rows_without_id_ == 0 || row_has_id_[row]; }
  std::uint64_t node_row(std::size_t i) const { return node_rows_.empty() ? i : node_rows_[i]; }

  TopologyBuffers buffers_;
  std::shared_ptr<const Layout> layout_;
  // The id of every row, node rows then endpoint rows; a node row whose slug is not UTF-8 holds none.
  std::vector<NodeId> row_ids_;
  std::vector<bool> row_has_id_;  // filled only when a row holds none
  std::uint64_t rows_without_id_ = 0;
  std::vector<std::uint64_t> node_rows_;  // the node rows that hold an id; filled only when one holds none
};

}  // namespace varnoke
