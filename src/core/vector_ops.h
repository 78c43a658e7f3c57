// Vector upkeep that other parts of the core call into: node removal and the memory report.
#pragma once

#include <cstdint>

#include "core/node_data.h"

namespace varnoke {

class Database;

// Drops the node's vector from every field's store and, unless the log is being replayed, takes the
// node out of every HNSW graph.
void remove_node_vectors(Database& db, NodeId id);

// The two vector lines of the memory report, in bytes.
struct VectorMemory {
  std::uint64_t vector_stores = 0;  // "vector_store (id index + mmap)"
  std::uint64_t hnsw_graphs = 0;    // "hnsw_graph (fat)"
};
VectorMemory vector_memory(const Database& db);

}  // namespace varnoke
