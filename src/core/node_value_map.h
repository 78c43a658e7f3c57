// Node id -> a small value, open addressing with linear probing: the kept columns of member values
// (core/number_columns, core/text_columns). Ids are SeaHash values, so a multiplicative spread of
// the id picks the home slot, and a caller walking many ids can request each one's slot ahead of
// the lookup.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/node_data.h"

namespace varnoke {

template <class T>
class NodeValueMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The value held for `id`, or null.
  const T* find(NodeId id) const {
    if (id == kEmpty) return has_zero_ ? &zero_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(id);; i = next(i)) {
      const Slot& s = slots_[i];
      if (s.id == id) return &s.value;
      if (s.id == kEmpty) return nullptr;
    }
  }
  // Adds `id` unless it is held; true when added.
  bool insert(NodeId id, T value) {
    if (id == kEmpty) {
      if (has_zero_) return false;
      has_zero_ = true;
      zero_value_ = value;
      ++size_;
      return true;
    }
    reserve(size_ + 1);
    std::size_t i = home(id);
    for (; slots_[i].id != kEmpty; i = next(i)) {
      if (slots_[i].id == id) return false;
    }
    slots_[i] = Slot{id, value};
    ++size_;
    return true;
  }
  // Takes `id` out; true when it was held.
  bool erase(NodeId id) {
    if (id == kEmpty) {
      if (!has_zero_) return false;
      has_zero_ = false;
      --size_;
      return true;
    }
    if (slots_.empty()) return false;
    std::size_t hole = home(id);
    for (; slots_[hole].id != id; hole = next(hole)) {
      if (slots_[hole].id == kEmpty) return false;
    }
    // Backward-shift deletion: move up every later entry of the run whose home does not lie
    // strictly between the hole and the entry, so no lookup meets an empty slot before its id.
    for (std::size_t i = next(hole); slots_[i].id != kEmpty; i = next(i)) {
      const std::size_t h = home(slots_[i].id);
      const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }
  // Room for `count` ids in all without growing.
  void reserve(std::size_t count) {
    std::size_t capacity = std::max<std::size_t>(slots_.size(), 16);
    while (count * 10 > capacity * 7) capacity *= 2;
    if (capacity != slots_.size()) grow_to(capacity);
  }
  // Requests the cache line of the slot where a lookup of `id` starts.
  void prefetch(NodeId id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }

 private:
  static constexpr NodeId kEmpty = 0;  // id 0 is held beside the slots
  struct Slot {
    NodeId id = kEmpty;
    T value{};
  };

  static std::size_t home_at(NodeId id, unsigned shift) {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift);
  }
  std::size_t home(NodeId id) const { return home_at(id, shift_); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  // The new slots are filled before they replace the old ones, so a failed allocation leaves the
  // map as it was.
  void grow_to(std::size_t capacity) {
    std::vector<Slot> grown(capacity);
    const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const Slot& s : slots_) {
      if (s.id == kEmpty) continue;
      std::size_t i = home_at(s.id, shift);
      while (grown[i].id != kEmpty) i = (i + 1) & (capacity - 1);
      grown[i] = s;
    }
    slots_.swap(grown);
    shift_ = shift;
  }

  std::vector<Slot> slots_;  // a power of two in size, at most 70% full
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  bool has_zero_ = false;
  T zero_value_{};
};

}  // namespace varnoke
