// Reading a topology file set whole and decoding its nodes and edges, for the non-paged opens of a
// directory whose nodes and edges live in files (persist/ puts them into the database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/node_id.h"
#include "geo/spatial_meta.h"
#include "storage/topology_builder.h"

namespace varnoke {

struct TopologyImages;

// The bytes of the files of one set. spatial, edgemeta, collections and endpoints are empty when
// their file is missing.
struct TopologyBuffers {
  std::string_view nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections, endpoints;
};

TopologyBuffers buffers_of(const TopologyImages& images);

// Reads the files of `dir` whole. nodes, adj_fwd, adj_rev, idx, slugs and dict must be readable;
// the others read as empty when missing. Throws IoError.
TopologyImages read_topology_images(const std::string& dir);

// One edge of a set; type_index indexes the set's edge type names.
struct DecodedTopologyEdge {
  NodeId source = 0;
  NodeId target = 0;
  std::uint32_t type_index = 0;
  std::optional<json::Value> meta;  // none without metadata or when it is not UTF-8 JSON text
};

struct DecodedTopology {
  bool has_spatial_file = false;
  // Node rows as the builder takes them; spatial_meta comes from spatial.bin, and without that file
  // is left for the caller to derive from the payload.
  std::vector<TopologyNodeEntry> nodes;  // in row order; rows whose slug is not UTF-8 are left out
  std::vector<std::string> edge_type_names;
  std::vector<DecodedTopologyEdge> edges;  // source rows ascending, each row's entries in file order
};

// Every node and edge of the set. Throws IoError when a header, count or offset is damaged; an
// entry that merely names an unknown row or type is left out, unknown metadata reads as none.
DecodedTopology decode_topology(const TopologyBuffers& buffers);

}  // namespace varnoke
