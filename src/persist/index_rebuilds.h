// The index work that ends an open: the declared full-text, BM25, search and HNSW indexes rebuilt
// from the restored and replayed state.
#pragma once

#include <cstdint>
#include <string>

#include "vector/metric.h"

namespace varnoke {

class Database;

// Builds the field's HNSW graph anew from every vector of its store (the bulk build) and installs it with its parameters and
// metric; false (nothing changes) when the field has no vector store.
bool build_hnsw_graph(Database& db, const std::string& field, std::uint64_t m, std::uint64_t ef_construction,
                      Metric metric);

// Every declared vector field gets a graph built anew with its recorded m, ef_construction and
// metric (16, 200 and Cosine when none); a field without vectors keeps what it has.
void rebuild_hnsw_indexes(Database& db);

// After the log replay: the BM25, GIN and search indexes are rebuilt from the state, and the HNSW
// graphs too when the replay changed nodes or vectors (`dirty`).
void rebuild_indexes_at_open(Database& db, bool dirty);

}  // namespace varnoke
