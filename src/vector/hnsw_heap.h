// The candidate order of the HNSW searches and the two binary heaps built on it: the candidate heap
// (nearest on top) and the result heap (farthest on top). Their entries carry the node's slot along.
#pragma once

#include <cstddef>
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

// True when a is nearer than b: a smaller distance, or on equal or unordered (NaN) distances the
// larger id.
template <class Entry>
bool nearer(const Entry& a, const Entry& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.id > b.id;
}

struct NearerOnTop {
  bool operator()(const SlotCandidate& a, const SlotCandidate& b) const { return nearer(a, b); }
};
struct FartherOnTop {
  bool operator()(const SlotCandidate& a, const SlotCandidate& b) const { return nearer(b, a); }
};

// A binary max-heap whose top ranks highest by `Above`. A pop moves the last element to the root,
// sinks it to the bottom along the higher-ranked children and lets it rise again; the order of
// equally ranked entries follows from exactly these push and pop steps.
template <class Above>
class CandidateHeap {
 public:
  void clear() { data_.clear(); }
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  const SlotCandidate& top() const { return data_.front(); }
  std::vector<SlotCandidate>& storage() { return data_; }

  void push(SlotCandidate c) {
    data_.push_back(c);
    sift_up(0, data_.size() - 1);
  }

  std::optional<SlotCandidate> pop() {
    if (data_.empty()) return std::nullopt;
    SlotCandidate item = data_.back();
    data_.pop_back();
    if (!data_.empty()) {
      std::swap(item, data_[0]);
      sift_down_to_bottom(0);
    }
    return item;
  }

 private:
  void sift_up(std::size_t start, std::size_t pos) {
    SlotCandidate hole = data_[pos];
    while (pos > start) {
      std::size_t parent = (pos - 1) / 2;
      if (!above_(hole, data_[parent])) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = hole;
  }

  void sift_down_to_bottom(std::size_t pos) {
    const std::size_t end = data_.size();
    const std::size_t start = pos;
    SlotCandidate hole = data_[pos];
    std::size_t child = 2 * pos + 1;
    while (end >= 2 && child <= end - 2) {
      if (!above_(data_[child], data_[child + 1])) ++child;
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

  std::vector<SlotCandidate> data_;
  Above above_;
};

}  // namespace varnoke::hnsw_detail
