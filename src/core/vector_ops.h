// Vector upkeep that other parts of the engine call into: the bulk build of a field's graph, the end
// of a log replay, node removal and the memory report.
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

// Ends the graph upkeep of a log replay, which changed each graph in place as the live writes did
// until it had made more changes than one bulk build costs. The graph of each field so left is built
// again from its nodes and those put since, of each those the store still holds. Then each declared
// field whose graph does not hold as many nodes as its store holds vectors (a field with vectors but
// no graph, which a replay never starts in place, or a graph restored out of step with the vector
// files) gets one built from every vector of its store. Settings and metric are the field's
// recorded ones.
void finish_replayed_graphs(Database& db);

// Drops the node's vector from every field's store and takes the node out of every HNSW graph (but
// that of a field a replay left to a bulk build).
void remove_node_vectors(Database& db, NodeId id);

// The two vector lines of the memory report, in bytes.
struct VectorMemory {
  std::uint64_t vector_stores = 0;  // "vector_store (id index + mmap)"
  std::uint64_t hnsw_graphs = 0;    // "hnsw_graph (fat)"
};
VectorMemory vector_memory(const Database& db);

}  // namespace varnoke
