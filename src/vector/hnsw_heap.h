// The candidate order of the HNSW searches and the two binary heaps built on it: the candidate heap
// (nearest on top) and the result heap (farthest on top). Their entries name the node by its slot.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vector/hnsw.h"

namespace varnoke::hnsw_detail {

// A candidate with its slot in the node table (as large as an HnswCandidate, whose padding it uses).
struct SlotCandidate {
  NodeId id = 0;
  float distance = 0.0f;
  HnswSlot slot = 0;
};

// A candidate of a level search: its distance and slot. Its id is read from the table only to order
// equal (or unordered) distances and for the answer, which spares reading the node's entry for most.
struct SearchEntry {
  float distance = 0.0f;
  HnswSlot slot = 0;
};

// A distance as the graph searches rank it: NaN (a vector with NaN components) as the farthest, so
// that such a node neither stops a search that meets it nor takes the place of a real neighbour.
inline float nan_as_farthest(float distance) {
  return distance == distance ? distance : std::numeric_limits<float>::infinity();
}

// True when a is nearer than b: a smaller distance, or on equal or unordered (NaN) distances the
// larger id. Only the rare tie takes a branch: which of two distances is smaller is not predictable,
// so the heaps take the answer as a value.
inline bool nearer(const HnswTable& table, const SearchEntry& a, const SearchEntry& b) {
  const bool less = a.distance < b.distance;
  if (less == (b.distance < a.distance)) [[unlikely]]
    return table.id(a.slot) > table.id(b.slot);
  return less;
}

struct NearerOnTop {
  const HnswTable* table = nullptr;
  bool operator()(const SearchEntry& a, const SearchEntry& b) const { return nearer(*table, a, b); }
};
struct FartherOnTop {
  const HnswTable* table = nullptr;
  bool operator()(const SearchEntry& a, const SearchEntry& b) const { return nearer(*table, b, a); }
};

// A binary max-heap whose top ranks highest by `Above`. A pop moves the last element to the root,
// sinks it to the bottom along the higher-ranked children and lets it rise again; the order of
// equally ranked entries follows from exactly these push and pop steps.
// Push and pop are inlined: they run for most neighbours a level search measures.
template <class Above>
class CandidateHeap {
 public:
  // Empties the heap, which then ranks by `above`.
  void reset(Above above) {
    data_.clear();
    above_ = above;
  }
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  const SearchEntry& top() const { return data_.front(); }
  std::vector<SearchEntry>& storage() { return data_; }

  [[gnu::always_inline]] void push(SearchEntry c) {
    data_.push_back(c);
    sift_up(0, data_.size() - 1);
  }

  [[gnu::always_inline]] std::optional<SearchEntry> pop() {
    if (data_.empty()) return std::nullopt;
    SearchEntry item = data_.back();
    data_.pop_back();
    if (!data_.empty()) {
      std::swap(item, data_[0]);
      sift_down_to_bottom(0);
    }
    return item;
  }

 private:
  [[gnu::always_inline]] void sift_up(std::size_t start, std::size_t pos) {
    SearchEntry hole = data_[pos];
    while (pos > start) {
      std::size_t parent = (pos - 1) / 2;
      if (!above_(hole, data_[parent])) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = hole;
  }

  [[gnu::always_inline]] void sift_down_to_bottom(std::size_t pos) {
    const std::size_t end = data_.size();
    const std::size_t start = pos;
    SearchEntry hole = data_[pos];
    std::size_t child = 2 * pos + 1;
    while (end >= 2 && child <= end - 2) {
      child += !above_(data_[child], data_[child + 1]);
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child == end - 1) {
      data_[pos] = data_[child];
      pos = child;
    }
    data_[pos] = hole;
    sift_up(start, pos);
  }

  std::vector<SearchEntry> data_;
  Above above_;
};

}  // namespace varnoke::hnsw_detail
