// The compact index of one vector field: every vector quantised to one byte per component with one
// (min, step) for the whole index, the graph's level-0 lists in compressed sparse row form and the
// upper lists per node. A search walks the codes and re-ranks its candidates exactly from the
// field's store. The index is one blob of `vecidx.bin` and is served from the file's mapping; every
// count, offset and node index is checked when the blob is read, so a search never leaves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/coding.h"
#include "common/node_id.h"
#include "vector/metric.h"

namespace varnoke {

class HnswGraph;
class VectorStore;
struct CompactSearchScratch;

// A query quantised for one index: its codes, and for the Dot and Cosine code distances the sums of
// its components and of their squares, all over the first min(query length, dim) components.
struct CodeQuery {
  std::span<const float> query;
  std::vector<std::uint8_t> codes;
  float sum = 0.0f;
  float norm = 0.0f;
  Metric metric = Metric::L2;
};

// Node indexes read in place from a blob: little-endian 32-bit values with no alignment.
class CompactNodes {
 public:
  class Iterator {
   public:
    explicit Iterator(const char* at) : at_(at) {}
    std::uint32_t operator*() const { return load_u32(at_); }
    Iterator& operator++() {
      at_ += 4;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const char* at_;
  };

  CompactNodes() = default;
  CompactNodes(const char* at, std::uint32_t size) : at_(at), size_(size) {}
  std::uint32_t size() const { return size_; }
  Iterator begin() const { return Iterator(at_); }
  Iterator end() const { return Iterator(at_ + 4 * std::size_t{size_}); }

 private:
  const char* at_ = nullptr;
  std::uint32_t size_ = 0;
};

class CompactIndex {
 public:
  // The index of the graph's nodes that have a vector in the store. Level-0 lists are cut to a
  // quarter more than the graph's m by the heuristic selection under `metric`, keeping every node
  // the graph reaches reachable from the entry.
  static CompactIndex build(const HnswGraph& graph, const VectorStore& store, Metric metric);

  // Reads the blob at `offset` of `bytes`, which `keep` keeps alive; `end` gets the offset just past
  // it. None for a blob that is cut short or whose content is inconsistent.
  static std::optional<CompactIndex> parse(std::shared_ptr<const void> keep, std::string_view bytes,
                                           std::uint64_t offset, std::uint64_t& end);

  // Nodes in the index.
  std::uint64_t size() const { return n_; }
  std::uint32_t dim() const { return dim_; }
  NodeId id(std::uint32_t node) const;

  // At most k ids nearest to `query`, nearest first by exact distance: a code search of breadth
  // max(ef, 8k) whose best 8k candidates are measured in the store.
  std::vector<NodeId> search(std::span<const float> query, std::uint64_t k, std::uint64_t ef, Metric metric,
                             const VectorStore& store) const;

  // The blob's bytes.
  std::string_view blob() const { return blob_; }
  std::uint64_t memory_bytes() const { return blob_.size(); }

  // Quantises one component.
  std::uint8_t code(float x) const;

  // The node where every search starts, and the level its descent starts on.
  std::uint32_t entry() const { return entry_; }
  std::uint32_t top_level() const { return top_; }
  // Neighbour node indexes of a node on a level, read in place.
  CompactNodes neighbors(std::uint32_t node, std::uint32_t level) const;
  // `query` quantised for the code distances under `metric`.
  CodeQuery code_query(std::span<const float> query, Metric metric) const;
  // The code distance of a node to a quantised query: the squared Euclidean distance of the codes
  // under L2, their absolute differences under L1, and under Dot and Cosine the float distance of
  // the query to the decoded row (min + step · code), from sums over the codes.
  float code_distance(const CodeQuery& query, std::uint32_t node) const;

 private:
  struct UpperRecord {
    std::uint32_t first = 0;  // its level-1 list in upper_lists_; level l's follows at first + l - 1
    std::uint32_t levels = 0;
  };

  std::span<const std::uint8_t> codes(std::uint32_t node) const;
  // Code distances of `nodes` to the query, into `out`; their rows are fetched before measuring.
  void code_distances(const CodeQuery& query, std::span<const std::uint32_t> nodes, float* out) const;
  // Asks for the start of a node's level-0 list, which a search is about to expand.
  void prefetch_level0(std::uint32_t node) const;
  // The level-0 search from the end of the descent, keeping at most `pool` results: into s.results,
  // in no order, as keys (the code distance's bits above the node index).
  void search_level0(const CodeQuery& query, std::uint64_t pool, CompactSearchScratch& s) const;
  // The upper levels' greedy descent from the entry: the node it ends on and its code distance.
  std::pair<float, std::uint32_t> descend(const CodeQuery& query) const;

  std::shared_ptr<const void> keep_;
  std::string_view blob_;
  std::uint32_t dim_ = 0;
  float min_ = 0.0f;
  float step_ = 1.0f;
  std::uint32_t entry_ = 0;
  std::uint32_t top_ = 0;
  std::uint64_t n_ = 0;
  std::uint64_t codes_at_ = 0, ids_at_ = 0, offsets_at_ = 0, level0_at_ = 0;
  // Upper lists are views into the blob, checked when it was read; a node's record lists its own.
  absl::flat_hash_map<std::uint32_t, UpperRecord> upper_;
  std::vector<CompactNodes> upper_lists_;
};

// The compact indexes of a database's fields, loaded from or written to `vecidx.bin`.
class CompactIndexes {
 public:
  const CompactIndex* find(const std::string& field) const;
  void put(const std::string& field, CompactIndex index) {
    indexes_.insert_or_assign(field, std::move(index));
    whole_file_ = false;
  }
  void erase(const std::string& field) {
    if (indexes_.erase(field) != 0) whole_file_ = false;
  }
  void clear() {
    indexes_.clear();
    whole_file_ = false;
  }
  bool empty() const { return indexes_.empty(); }
  // True while the indexes are exactly those of the last file loaded: none changed or dropped since,
  // none added, so that file still describes them.
  bool holds_whole_file() const { return whole_file_; }
  // Calls visit(field, index) for every index.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [field, index] : indexes_) visit(field, index);
  }
  std::uint64_t memory_bytes() const;

  // Loads every index of the file, replacing those held under the same names; false (nothing
  // changes) when the file is missing, foreign, cut short or inconsistent anywhere.
  bool load(const std::string& path);
  // The same over the file's bytes, which `keep` keeps alive.
  bool load_bytes(std::shared_ptr<const void> keep, std::string_view bytes);

  // The file's bytes for `indexes` (name, index), in that order.
  static std::string encode(const std::vector<std::pair<std::string, const CompactIndex*>>& indexes);

 private:
  absl::flat_hash_map<std::string, CompactIndex> indexes_;
  bool whole_file_ = false;
};

inline constexpr std::string_view kCompactIndexMagic = "VRVEC001";
inline constexpr std::string_view kCompactIndexFile = "vecidx.bin";

}  // namespace varnoke
