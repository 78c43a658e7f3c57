// The vector part of a database: the stored vectors of each vector field, their HNSW graphs with
// the settings they were built with, the metric of each field and the search-breadth override.
// The vector subsystem (vector/, core/vector_ops.h) builds and searches them.
//
// Grouped state with public members for now: its users still reach the maps directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/owned.h"
#include "vector/compact_index.h"
#include "vector/metric.h"

namespace varnoke {

class VectorStore;
class HnswGraph;

struct VectorSet {
  absl::flat_hash_map<std::string, Owned<VectorStore>> vector_stores;  // by vector field
  absl::flat_hash_map<std::string, Owned<HnswGraph>> hnsw_indexes;     // by vector field
  // (m, ef_construction) of each field's HNSW graph, recorded when it is built.
  absl::flat_hash_map<std::string, std::pair<std::uint64_t, std::uint64_t>> hnsw_settings;
  absl::flat_hash_map<std::string, Metric> vector_metrics;
  absl::flat_hash_map<std::string, std::vector<std::uint8_t>> int8_codes;  // counted by the report only
  // Loaded from vecidx.bin at open; a field's index is dropped when its vectors change.
  CompactIndexes compact_indexes;
  // Search breadth set by DB.set_hnsw_ef_search; none: each search's own.
  std::optional<std::uint64_t> ef_search_override;

  const CompactIndex* compact_index(const std::string& field) const { return compact_indexes.find(field); }
};

}  // namespace varnoke
