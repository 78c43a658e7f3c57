// Putting a topology file set, decoded whole (storage/topology_load.h), into the in-memory model of
// a Database: the non-paged opens of a directory whose nodes and edges live in files.
#pragma once

#include "absl/functional/function_ref.h"

namespace varnoke {

class Database;
struct TopologyBuffers;

// Puts every node, its collection membership and every edge (with its metadata) of the set into
// `db`, replacing nodes of the same id; nothing is logged. Without spatial.bin a node's SpatialMeta
// comes from its payload's geometry. Throws IoError, with nothing loaded, when a header, count or
// offset is damaged; an entry that merely names an unknown row, type or metadata entry is skipped.
void load_topology_into_memory(Database& db, const TopologyBuffers& buffers);
// The same, calling `nodes_in` once the nodes are in, on a thread of the load beside the rest of
// its edges where the caller may use two CPUs; it must not throw, and must not read the edges.
void load_topology_into_memory(Database& db, const TopologyBuffers& buffers, absl::FunctionRef<void()> nodes_in);

}  // namespace varnoke
