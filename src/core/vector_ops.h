// Vector upkeep that other parts of the engine call into: the bulk build of a field's graph, node
// removal and the memory report.
#pragma once

#include <cstdint>
#include <string>

#include "core/node_data.h"
#include "vector/metric.h"

namespace varnoke {

class Database;

// Builds the field's HNSW graph anew from every vector of its store (the bulk build) and installs it
// with its parameters and metric; false (nothing changes) when the field has no vector store.
bool build_hnsw_graph(Database& db, const std::string& field, std::uint64_t m, std::uint64_t ef_construction,
                      Metric metric);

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
