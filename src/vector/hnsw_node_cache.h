// What one HNSW operation (an insert, a k-nearest search) learns about the nodes it meets: the
// vector the store lent for the node, or that it has none (asked once per operation: the store does
// not change while the operation runs); the root of the vector's squared norm once a Cosine distance
// computed it; and whether the current per-level search has visited the node. An open-addressing
// table keyed by node id, emptied in constant time by moving to a new generation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/distance_from.h"
#include "vector/hnsw.h"

namespace varnoke::hnsw_detail {

class NodeCache {
 public:
  enum class Lent : std::uint8_t { kNotYet, kNone, kVector };
  struct Entry {
    FloatSpan vector;
    float root = kUnknownRoot;  // over the vector's whole length
    Lent lent = Lent::kNotYet;
  };

  // Forgets every node.
  void begin_operation() {
    if (++operation_ == 0) {
      for (Slot& slot : slots_) slot.operation = 0;
      operation_ = 1;
    }
    count_ = 0;
  }

  // Forgets the visits only.
  void begin_search() {
    if (++search_ == 0) {
      for (Slot& slot : slots_) slot.search = 0;
      search_ = 1;
    }
  }

  // Makes room for `count` more nodes: the slots handed out until then stay where they are.
  void reserve(std::size_t count) {
    if ((count_ + count) * 2 > slots_.size()) grow(count_ + count);
  }

  // The slot of `id`, added empty when the operation has not met the node yet; call reserve first.
  std::size_t slot_of(NodeId id) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[i].operation == operation_) {
      if (slots_[i].id == id) return i;
      i = (i + 1) & mask;
    }
    slots_[i] = Slot{id, operation_, 0};
    entries_[i] = Entry{};
    ++count_;
    return i;
  }

  // True, marking it, when the current search has not visited the slot's node yet.
  bool visit(std::size_t slot) {
    if (slots_[slot].search == search_) return false;
    slots_[slot].search = search_;
    return true;
  }

  NodeId id(std::size_t slot) const { return slots_[slot].id; }
  Entry& entry(std::size_t slot) { return entries_[slot]; }

 private:
  struct Slot {
    NodeId id;
    std::uint32_t operation;  // the slot is in use when this is the current operation
    std::uint32_t search;     // visited when this is the current search
  };

  void grow(std::size_t needed) {
    std::size_t capacity = std::max<std::size_t>(64, slots_.size());
    while (needed * 2 > capacity) capacity *= 2;
    std::vector<Slot> old_slots = std::move(slots_);
    std::vector<Entry> old_entries = std::move(entries_);
    slots_.assign(capacity, Slot{0, 0, 0});
    entries_.assign(capacity, Entry{});
    const std::uint32_t live = operation_;
    operation_ = 1;
    count_ = 0;
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
      if (old_slots[i].operation != live) continue;
      const std::size_t slot = slot_of(old_slots[i].id);
      slots_[slot].search = old_slots[i].search;
      entries_[slot] = old_entries[i];
    }
  }

  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::uint32_t operation_ = 1;
  std::uint32_t search_ = 1;
  std::size_t count_ = 0;
};

}  // namespace varnoke::hnsw_detail
