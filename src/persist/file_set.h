// What a compaction persists besides the payloads and vectors: the snapshot record of a
// disk-backed directory and the node and edge records of its topology file set.
#pragma once

#include <span>

#include <vector>
#include "absl/functional/function_ref.h"

#include "core/node_data.h"
#include "core/payload_store.h"
#include "storage/topology_builder.h"

namespace varnoke {

class Database;
struct Snapshot;

// The snapshot of a disk-backed database: nodes and edges live in the topology files, so only
// schemas, vectors held in memory, HNSW graphs and ordered indexes are listed. Cannot fail.
Snapshot build_snapshot(const Database& db);

// Visits every live node: the node map, then in paged mode the file nodes it does not shadow.
void for_each_live_node(const Database& db, absl::FunctionRef<void(NodeId, const NodeRef&)> visit);

// One record per live node, sorted by id, with the payload location given by
// `location_of` (the location the node will have in the rewritten payload file).
template <class LocationOf>
std::vector<TopologyNodeEntry> topology_node_entries(const Database& db, LocationOf&& location_of);

// Every live edge, the in-memory ones in outgoing-list order, then the file ones; an edge whose
// ends are not nodes is kept too.
std::vector<TopologyEdgeEntry> topology_edge_entries(const Database& db);

}  // namespace varnoke

#include "persist/file_set_inl.h"
