// The builder of the topology file set: turns the nodes and edges of a database into the byte images
// of its files, and writes a set of images into a directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/node_id.h"
#include "geo/spatial_meta.h"
#include "storage/topology.h"

namespace varnoke {

struct TopologyNodeEntry {
  NodeId node_id = 0;
  std::string slug;
  std::string collection;  // empty: the node has no collection name
  std::optional<SpatialMeta> spatial_meta;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
};

struct TopologyEdgeEntry {
  NodeId from = 0;
  NodeId to = 0;
  std::string edge_type;
  std::optional<std::string> meta;  // compact JSON text
};

// The file images of one set, one member per file.
struct TopologyImages {
  std::string nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections, endpoints;
};

// Each image of the set with the file it goes to, in the set's fixed order.
using TopologyImage = std::pair<const TopologyFileKind&, const std::string&>;
std::array<TopologyImage, 10> topology_file_images(const TopologyImages& images);

// Builds the images. `nodes` come sorted by node id with distinct ids; their order is the row
// order. Every edge is kept: an end that is not among `nodes` becomes an endpoint row (after the
// node rows, ids ascending, listed in endpoints.bin). Collection ids, edge type ids and metadata
// entries are numbered in order of first appearance. Throws Error, before anything is written, for
// a collection or edge type name longer than 65535 bytes and for more metadata entries than an
// edge can refer to.
TopologyImages build_topology_files(std::span<const TopologyNodeEntry> nodes, std::span<const TopologyEdgeEntry> edges);

// Appends the tag bytes of `values` to `tags` and the values, each in the least of 1, 2, 4 or 8
// bytes that holds it, to `bytes`.
void encode_tagged_widths(std::span<const std::uint64_t> values, std::string& tags, std::string& bytes);

}  // namespace varnoke
