// What a compaction persists besides the payloads and vectors: the snapshot record of a
// disk-backed directory and the node and edge records of its topology file set.
#pragma once

#include <span>
#include <vector>

#include "core/payload_store.h"
#include "storage/topology_builder.h"

namespace varnoke {

class Database;
struct Snapshot;

// The snapshot of a disk-backed database: nodes and edges live in the topology files, so only
// schemas, vectors held in memory, HNSW graphs and ordered indexes are listed. Cannot fail.
Snapshot build_snapshot(const Database& db);

// One record per node of the node map, sorted by id, with the payload location given by
// `location_of` (the location the node will have in the rewritten payload file).
template <class LocationOf>
std::vector<TopologyNodeEntry> topology_node_entries(const Database& db, LocationOf&& location_of);

// Every stored edge, in outgoing-list order; an edge whose ends are not nodes is kept too.
std::vector<TopologyEdgeEntry> topology_edge_entries(const Database& db);

}  // namespace varnoke

#include "persist/file_set_inl.h"
