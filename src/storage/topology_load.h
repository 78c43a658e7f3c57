// Loading a topology file set whole into the in-memory model of a Database (the non-paged opens of
// a directory whose nodes and edges live in files, and remote opens), and gathering the spatial
// metadata of every node for the spatial grid.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_data.h"

namespace varnoke {

class Database;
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

// Puts every node, its collection membership and every edge (with its metadata) of the set into
// `db`, replacing nodes of the same id; nothing is logged. Without spatial.bin a node's SpatialMeta
// comes from its payload's geometry. Throws IoError, with nothing loaded, when a header, count or
// offset is damaged; an entry that merely names an unknown row, type or metadata entry is skipped.
void load_topology_into_memory(Database& db, const TopologyBuffers& buffers);

// (id, SpatialMeta) of every node that has one: the in-memory nodes in map order, then the rows of
// the open topology files that are not in memory, in row order.
std::vector<std::pair<NodeId, SpatialMeta>> collect_spatial_metas(const Database& db);

}  // namespace varnoke
