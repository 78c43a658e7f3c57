// A set of small integers (graph slots, node indexes) that one search visits: a 16-bit stamp per
// integer, so a new search moves to a new stamp instead of clearing the set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnoke {

class VisitedStamps {
 public:
  // Starts a new search over integers below `size`.
  void reset(std::size_t size) {
    if (stamps_.size() < size) stamps_.resize(size, 0);
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
  }

  void prefetch(std::size_t i) const { __builtin_prefetch(stamps_.data() + i); }

  // Writes to `out` (room for as many as `list` holds) those of `list` not yet in the set, in list
  // order, each once, and adds them; returns how many. Whether a neighbour was seen is not
  // predictable, so the test makes no branch: every entry is written and only the new ones counted.
  template <class Int>
  std::size_t insert_new(std::span<const Int> list, Int* out) {
    std::size_t count = 0;
    for (const Int i : list) {
      const bool fresh = stamps_[i] != stamp_;
      stamps_[i] = stamp_;
      out[count] = i;
      count += fresh;
    }
    return count;
  }

  // True when `i` was not yet in the set; it is from now on.
  bool insert(std::size_t i) {
    if (stamps_[i] == stamp_) return false;
    stamps_[i] = stamp_;
    return true;
  }

 private:
  std::vector<std::uint16_t> stamps_;
  std::uint16_t stamp_ = 0;
};

}  // namespace varnoke
