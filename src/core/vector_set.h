// The vector part of a database: the stored vectors of each vector field, their HNSW graphs with
// the settings and metric they were built with, what a log replay did to the graphs, and the
// search-breadth override. The vector subsystem (vector/, core/vector_ops.h) builds and searches
// them.
//
// Lookups return null for what is not there. Iteration is in no defined order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"
#include "core/pointer_maps.h"
#include "vector/compact_index.h"
#include "vector/hnsw_settings.h"
#include "vector/metric.h"

namespace varnoke {

class VectorStore;
class HnswGraph;

// What a log replay did to one field's graph (see core/vector_ops.h).
struct ReplayedGraph {
  std::uint64_t changes = 0;         // inserts and removals made in place
  std::uint64_t budget = 0;          // in-place changes allowed before a bulk build costs less
  bool left_for_build = false;       // upkeep stopped: the graph is built anew once the replay ends
  std::vector<NodeId> inserts_left;  // the nodes put since, in put order
};

class VectorSet {
 public:
  VectorSet();
  ~VectorSet();
  VectorSet(VectorSet&&) noexcept;
  VectorSet& operator=(VectorSet&&) noexcept;

  // ---- Stores, by vector field --------------------------------------------------------------
  VectorStore* vector_store(std::string_view field);
  const VectorStore* vector_store(std::string_view field) const;
  VectorStore& add_vector_store(std::string field, std::unique_ptr<VectorStore> store);
  // The field's store; a new in-memory one when it has none.
  VectorStore& memory_store(std::string_view field);
  bool has_vector_stores() const { return !stores_.empty(); }
  // Calls visit(field, store) for every store.
  template <class Visit>
  void for_each_vector_store(Visit&& visit) {
    visit_owned(stores_, visit);
  }
  template <class Visit>
  void for_each_vector_store(Visit&& visit) const {
    visit_owned(stores_, visit);
  }

  // ---- HNSW graphs, by vector field --------------------------------------------------------
  HnswGraph* hnsw(std::string_view field);
  const HnswGraph* hnsw(std::string_view field) const;
  // Sets the field's graph with what it was built with, replacing the one it had.
  HnswGraph& put_hnsw(std::string field, std::unique_ptr<HnswGraph> graph, HnswSettings settings, Metric metric);
  // Records what the field's graph is to be built with, before it has one.
  void set_hnsw_settings(std::string field, HnswSettings settings, Metric metric);
  // Drops the field's graph and compact index; its settings stay.
  void drop_hnsw(std::string_view field);
  // The recorded settings of the field's graph; the defaults when none are.
  HnswSettings hnsw_settings(std::string_view field) const;
  // The recorded metric of the field's graph; cosine when none is.
  Metric metric(std::string_view field) const;
  // The settings and metric the field records; none when it records none (the take-back of a
  // memory COMMIT, core/txn_journal.h, puts them back with restore_hnsw_settings).
  std::optional<std::pair<HnswSettings, Metric>> recorded_hnsw(std::string_view field) const;
  void restore_hnsw_settings(std::string_view field, std::optional<std::pair<HnswSettings, Metric>> recorded);
  // Takes the field's graph out (null: it had none) and its compact index with it; puts one back
  // (null: the field has none).
  std::unique_ptr<HnswGraph> release_hnsw(std::string_view field);
  void restore_hnsw(std::string_view field, std::unique_ptr<HnswGraph> graph);
  // Calls visit(field, settings, metric) for every field that has recorded settings, with or
  // without a graph.
  template <class Visit>
  void for_each_hnsw_settings(Visit&& visit) const {
    for (const auto& [field, settings] : settings_) visit(field, settings, metric(field));
  }
  // Calls visit(field, graph) for every graph.
  template <class Visit>
  void for_each_hnsw(Visit&& visit) {
    visit_owned(graphs_, visit);
  }
  template <class Visit>
  void for_each_hnsw(Visit&& visit) const {
    visit_owned(graphs_, visit);
  }

  // ---- Compact indexes, loaded from vecidx.bin at open; a field's goes when its vectors change
  const CompactIndex* compact_index(std::string_view field) const { return compact_.find(std::string(field)); }
  CompactIndexes& compact_indexes() { return compact_; }
  const CompactIndexes& compact_indexes() const { return compact_; }

  // ---- The graph upkeep of the log replay in progress, by vector field ----------------------
  // The field's record, added empty when it has none.
  ReplayedGraph& replayed_graph(std::string_view field);
  void forget_replayed_graph(std::string_view field);
  // The records of the replay, which this empties.
  absl::flat_hash_map<std::string, ReplayedGraph> take_replayed_graphs() { return std::exchange(replayed_, {}); }

  // ---- Search breadth set by DB.set_hnsw_ef_search; none: each search's own ----------------
  std::optional<std::uint64_t> ef_search() const { return ef_search_; }
  void set_ef_search(std::optional<std::uint64_t> ef) { ef_search_ = ef; }

 private:
  absl::flat_hash_map<std::string, std::unique_ptr<VectorStore>> stores_;
  absl::flat_hash_map<std::string, std::unique_ptr<HnswGraph>> graphs_;
  absl::flat_hash_map<std::string, HnswSettings> settings_;
  absl::flat_hash_map<std::string, Metric> metrics_;
  CompactIndexes compact_;
  absl::flat_hash_map<std::string, ReplayedGraph> replayed_;
  std::optional<std::uint64_t> ef_search_;
};

}  // namespace varnoke
