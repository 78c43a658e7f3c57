// A set of small integers (graph slots, node indexes) that one search visits: a 16-bit stamp per
// integer, so a new search moves to a new stamp instead of clearing the set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
