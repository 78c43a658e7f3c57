// The bulk build of a field's HNSW graph from all its vectors at once: on the calling thread below
// kParallelBuildMin vectors, on a work-stealing pool from there on, with each neighbour list held by
// one writer at a time (readers copy it without writing to shared memory), never two held at once,
// and the entry point in one atomic word. Both paths insert a node by the same steps as HnswGraph::insert
// (greedy descent, search of breadth ef_construction, the heuristic selection for the node and for
// a neighbour's over-full list), so both give graphs of the same quality; the parallel one depends
// on timing.
#pragma once

#include <cstdint>
#include <span>

#include "common/node_id.h"
#include "vector/hnsw.h"
#include "vector/metric.h"

namespace varnoke {

inline constexpr std::size_t kParallelBuildMin = 4000;

// Row i is the vector of ids[i]; rows may differ in length (distances take the shorter one). m is
// raised to 2. `threads` 0 uses the pool's default, 1 forces the serial path. Of ids given twice
// the later row's node is kept.
HnswGraph hnsw_build_bulk(Metric metric, std::span<const std::span<const float>> rows, std::span<const NodeId> ids,
                          std::uint64_t m, std::uint64_t ef_construction, unsigned threads = 0);

struct BulkBuildOptions {
  unsigned threads = 0;
  // False re-selects every over-full list from scratch instead of from the distances and marks its
  // entries carry from the last selection; both give the same graph (kept for tests).
  bool reuse_selections = true;
};
HnswGraph hnsw_build_bulk(Metric metric, std::span<const std::span<const float>> rows, std::span<const NodeId> ids,
                          std::uint64_t m, std::uint64_t ef_construction, const BulkBuildOptions& options);

}  // namespace varnoke
