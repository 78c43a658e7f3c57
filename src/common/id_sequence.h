// An ordered list of node ids (a collection's members, the ids under one ordered-index key) whose
// appends, removals and membership tests cost O(1) however long the list grows. Ids keep the order
// of their appends. A removal leaves a hole that readers step over; the holes are squeezed out once
// they outnumber the live ids. Short lists are plain vectors searched in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class IdSequence;

// A read-only view of ids in order: a plain span, or an IdSequence stepping over its holes. Valid
// while what it views is unchanged.
class IdRange {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeId;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodeId*;
    using reference = const NodeId&;

    Iterator() = default;
    Iterator(const NodeId* slots, const std::uint64_t* holes, std::size_t at, std::size_t end)
        : slots_(slots), holes_(holes), at_(at), end_(end) {
      skip_holes();
    }
    const NodeId& operator*() const { return slots_[at_]; }
    Iterator& operator++() {
      ++at_;
      skip_holes();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    void skip_holes() {
      if (holes_ == nullptr) return;
      while (at_ < end_ && (holes_[at_ / 64] >> (at_ % 64) & 1) != 0) ++at_;
    }

    const NodeId* slots_ = nullptr;
    const std::uint64_t* holes_ = nullptr;  // null: no holes
    std::size_t at_ = 0;
    std::size_t end_ = 0;
  };

  IdRange() = default;
  IdRange(std::span<const NodeId> ids) : slots_(ids.data()), slot_count_(ids.size()), size_(ids.size()) {}  // NOLINT
  IdRange(const std::vector<NodeId>& ids) : IdRange(std::span<const NodeId>(ids)) {}                        // NOLINT
  IdRange(const IdSequence& ids);                                                                           // NOLINT

  Iterator begin() const { return Iterator(slots_, holes_, 0, slot_count_); }
  Iterator end() const { return Iterator(slots_, nullptr, slot_count_, slot_count_); }
  // The number of ids (holes not counted).
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const NodeId* slots_ = nullptr;
  const std::uint64_t* holes_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t size_ = 0;
};

class IdSequence {
 public:
  IdSequence() = default;
  explicit IdSequence(std::vector<NodeId> ids);
  ~IdSequence();
  IdSequence(IdSequence&&) noexcept;
  IdSequence& operator=(IdSequence&&) noexcept;
  IdSequence(const IdSequence& other);
  IdSequence& operator=(const IdSequence& other);

  IdRange::Iterator begin() const { return IdRange(*this).begin(); }
  IdRange::Iterator end() const { return IdRange(*this).end(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Slots held, holes and spare room included (for memory estimates).
  std::size_t capacity() const { return slots_.capacity(); }

  bool contains(NodeId id) const;
  // Appends `id`, also when it is listed already (the list then holds it twice).
  void push_back(NodeId id);
  // Removes every occurrence of `id`; returns how many there were.
  std::size_t erase(NodeId id);
  // The ids in order, as a vector.
  std::vector<NodeId> to_vector() const { return std::vector<NodeId>(begin(), end()); }
  // Squeezes the holes out and gives spare room back.
  void shrink_to_fit();

  friend bool operator==(const IdSequence& a, const IdSequence& b);

 private:
  friend class IdRange;
  // Open addressing over the slots: an entry is the slot of an id's first live occurrence, found by
  // comparing the id held in that slot, with a one-byte tag beside it (0 free, 1 removed, else bits
  // of the id) so that a probe reads a slot only on a tag match. Five bytes per entry instead of a
  // map entry holding the id again; lists stay under 2^32 slots.
  struct Index {
    std::vector<std::uint32_t> table;  // a power of two entries
    std::vector<std::uint8_t> tags;    // one per entry
    int shift = 64;                    // 64 - log2(table size)
    std::size_t used = 0;              // entries not free
    std::vector<std::uint64_t> holes;  // one bit per slot; empty while there is no hole
    std::size_t hole_count = 0;
    std::size_t repeats = 0;  // live slots whose id also sits in an earlier live slot
  };
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kGone = 1;

  void build_index();
  // Fills a table sized for the live slots from them (repeats recounted).
  void rebuild_table();
  // The table entry holding `id`, or none.
  std::optional<std::size_t> find_entry(NodeId id) const;
  // Records `slot` as the first live occurrence of its id, unless the id is listed already.
  void index_slot(std::size_t slot);
  void mark_hole(std::size_t slot);
  void squeeze();

  std::vector<NodeId> slots_;
  std::unique_ptr<Index> index_;  // none while the list is short: it is then searched in place
};

// A list of ids borrowed from the database (valid until it changes) or built for the caller.
class IdListView {
 public:
  IdListView() = default;
  explicit IdListView(IdRange borrowed) : borrowed_(borrowed), state_(State::Borrowed) {}
  explicit IdListView(std::vector<NodeId> owned) : owned_(std::move(owned)), state_(State::Owned) {}

  explicit operator bool() const { return state_ != State::None; }
  IdRange ids() const { return state_ == State::Owned ? IdRange(owned_) : borrowed_; }

 private:
  enum class State : std::uint8_t { None, Borrowed, Owned };
  std::vector<NodeId> owned_;
  IdRange borrowed_;
  State state_ = State::None;
};

}  // namespace varnoke
