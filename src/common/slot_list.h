// An ordered list of values, each under a node id key (a collection's member ids, a node's adjacency
// entries under their neighbour), whose appends, removals by key and membership tests cost O(1)
// however long the list grows. Values keep the order of their appends. A removal leaves a hole that
// readers step over; the holes are squeezed out once they outnumber the live values. Short lists
// are searched in place. The values may lie in room carved from a block a load filled (SlotRoom).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/node_id.h"
#include "common/slot_room.h"

namespace varnoke {

template <class T, class KeyOf>
class SlotList;

// A read-only view of values in order: a plain span, or a SlotList stepping over its holes. Valid
// while what it views is unchanged.
template <class T>
class SlotRange {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    Iterator() = default;
    Iterator(const T* slots, const std::uint64_t* holes, std::size_t at, std::size_t end)
        : slots_(slots), holes_(holes), at_(at), end_(end) {
      skip_holes();
    }
    const T& operator*() const { return slots_[at_]; }
    const T* operator->() const { return slots_ + at_; }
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

    const T* slots_ = nullptr;
    const std::uint64_t* holes_ = nullptr;  // null: no holes
    std::size_t at_ = 0;
    std::size_t end_ = 0;
  };

  SlotRange() = default;
  SlotRange(std::span<const T> values)  // NOLINT
      : slots_(values.data()), slot_count_(values.size()), size_(values.size()) {}
  SlotRange(const std::vector<T>& values) : SlotRange(std::span<const T>(values)) {}  // NOLINT
  template <class KeyOf>
  SlotRange(const SlotList<T, KeyOf>& list)  // NOLINT
      : slots_(list.slots_.data()), slot_count_(list.slots_.size()), size_(list.size()) {
    if (list.index_ && list.index_->hole_count > 0) holes_ = list.index_->holes.data();
  }

  Iterator begin() const { return Iterator(slots_, holes_, 0, slot_count_); }
  Iterator end() const { return Iterator(slots_, nullptr, slot_count_, slot_count_); }
  // The number of values (holes not counted).
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const T* slots_ = nullptr;
  const std::uint64_t* holes_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t size_ = 0;
};

// `KeyOf` gives the NodeId a value is found by.
template <class T, class KeyOf = std::identity>
class SlotList {
 public:
  SlotList() = default;
  explicit SlotList(std::span<const T> values) : slots_(values) {
    if (slots_.size() >= kIndexFrom) build_index();
  }
  explicit SlotList(const std::vector<T>& values) : SlotList(std::span<const T>(values)) {}
  // A list of the values in `room`, carved from `block` and filled: it borrows the room until a
  // write needs more than it holds (see SlotRoom).
  SlotList(SlotBlock<T>& block, std::span<T> room) : slots_(block, room) {
    if (slots_.size() >= kIndexFrom) build_index();
  }
  ~SlotList() = default;
  SlotList(SlotList&&) noexcept = default;
  SlotList& operator=(SlotList&&) noexcept = default;
  // A copy takes a layout of its own: the two may gain different values in the same slots.
  SlotList(const SlotList& other)
      : slots_(other.slots_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {
    if (index_) index_->layout = next_layout();
  }
  SlotList& operator=(const SlotList& other) {
    if (this != &other) *this = SlotList(other);
    return *this;
  }

  typename SlotRange<T>::Iterator begin() const { return SlotRange<T>(*this).begin(); }
  typename SlotRange<T>::Iterator end() const { return SlotRange<T>(*this).end(); }
  std::size_t size() const { return slots_.size() - (index_ ? index_->hole_count : 0); }
  bool empty() const { return size() == 0; }
  // Slots held, holes and spare room included (for memory estimates).
  std::size_t capacity() const { return slots_.capacity(); }
  // False when no key is listed twice; a short list, which keeps no record of that, says true.
  bool may_repeat() const { return !index_ || !index_->next.empty(); }
  // Whether the values lie in room borrowed from a block (see SlotRoom).
  bool borrows_room() const { return slots_.borrowed(); }

  bool contains(NodeId key) const {
    if (index_) return find_entry(key).has_value();
    return std::any_of(slots_.begin(), slots_.end(), [&](const T& value) { return KeyOf{}(value) == key; });
  }
  // Asks for the memory a lookup of `key` reads first: its home in the index, or a short list's
  // first values. The two prefetches are always inlined: g++ 12 drops calls to a function whose only
  // effect is a prefetch.
  [[gnu::always_inline]] void prefetch(NodeId key) const {
    if (!index_) {
      if (!slots_.empty()) __builtin_prefetch(slots_.data());
      return;
    }
    const std::size_t at = home_of(key, index_->shift);
    __builtin_prefetch(&index_->tags[at]);
    __builtin_prefetch(&index_->table[at]);
  }
  // Once what prefetch(key) asked for has come: asks for the value a lookup compares with `key`.
  [[gnu::always_inline]] void prefetch_value(NodeId key) const {
    if (!index_) return;
    const Index& index = *index_;
    const std::size_t mask = index.table.size() - 1;
    const std::uint8_t want = tag_of(key);
    for (std::size_t at = home_of(key, index.shift);; at = (at + 1) & mask) {
      const std::uint8_t tag = index.tags[at];
      if (tag == kFree) return;
      if (tag == want) {
        __builtin_prefetch(&slots_[index.table[at]]);
        return;
      }
    }
  }
  // Appends `value`, also when its key is listed already (the list then holds the key twice).
  void push_back(const T& value) {
    const std::size_t slot = slots_.size();
    slots_.push_back(value);
    if (!index_) {
      if (slots_.size() >= kIndexFrom) build_index();
      return;
    }
    if (!index_->holes.empty() && slot / 64 >= index_->holes.size()) index_->holes.push_back(0);
    if (!index_->next.empty()) index_->next.push_back(kEnd);
    if ((index_->used + 1) * 8 > index_->table.size() * 7) {
      rebuild_table();  // counts the new slot too
      return;
    }
    index_slot(slot);
  }
  // Moves the values under `value`'s key to the end as one `value` (a re-put joining its list
  // again); appends it when the key is not listed. A key listed once keeps its table entry, so the
  // move costs one probe.
  void move_to_end(const T& value) {
    const NodeId key = KeyOf{}(value);
    const std::optional<std::size_t> entry = index_ ? find_entry(key) : std::nullopt;
    if (!entry || (!index_->next.empty() && index_->next[index_->table[*entry]] != kEnd)) {
      erase(key);
      push_back(value);
      return;
    }
    Index& index = *index_;
    const std::size_t old = index.table[*entry];
    const std::size_t slot = slots_.size();
    slots_.push_back(value);
    if (!index.holes.empty() && slot / 64 >= index.holes.size()) index.holes.push_back(0);
    if (!index.next.empty()) index.next.push_back(kEnd);
    index.table[*entry] = static_cast<std::uint32_t>(slot);
    if (!index.last.empty()) index.last[*entry] = static_cast<std::uint32_t>(slot);
    mark_hole(old);
    if (index.hole_count >= kSqueezeFrom && index.hole_count > size()) squeeze();
  }
  // Removes every value under `key`; returns how many there were.
  std::size_t erase(NodeId key) {
    return erase_if(key, [](const T&) { return true; });
  }
  // Removes every value under `key` that `chosen` accepts, in list order; returns how many.
  template <class Chosen>
  std::size_t erase_if(NodeId key, Chosen&& chosen) {
    if (!index_) {
      return slots_.erase_if([&](const T& value) { return KeyOf{}(value) == key && chosen(value); });
    }
    const std::optional<std::size_t> entry = find_entry(key);
    if (!entry) return 0;
    Index& index = *index_;
    std::optional<std::size_t> kept_last;  // the last kept value, in the key's chain
    std::size_t removed = 0;
    for (std::size_t slot = index.table[*entry]; slot != kEnd;) {
      const std::size_t following = index.next.empty() ? kEnd : index.next[slot];
      if (chosen(std::as_const(slots_[slot]))) {
        mark_hole(slot);
        ++removed;
      } else {
        if (kept_last) {
          index.next[*kept_last] = static_cast<std::uint32_t>(slot);
        } else {
          index.table[*entry] = static_cast<std::uint32_t>(slot);
        }
        kept_last = slot;
      }
      slot = following;
    }
    if (!kept_last) {
      index.tags[*entry] = kGone;
    } else if (!index.next.empty()) {
      index.next[*kept_last] = kEnd;
      index.last[*entry] = static_cast<std::uint32_t>(*kept_last);
    }
    if (index.hole_count >= kSqueezeFrom && index.hole_count > size()) squeeze();
    return removed;
  }
  // Drops the slots from `count` on (the values appended since the list held slot_count() ==
  // `count` slots) and indexes the rest in the table it has, so that nothing is allocated: a batch
  // that fails part way takes its appends back with it. The dropped slots may be filled anew, so the
  // list takes a new layout.
  void truncate(std::size_t count) {
    if (count >= slots_.size()) return;
    if (index_) {
      for (std::size_t slot = count; slot < slots_.size(); ++slot) {
        if (!is_hole(slot)) continue;
        index_->holes[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
        --index_->hole_count;
      }
    }
    slots_.shrink_to(count);
    if (!index_) return;
    if (count < kIndexFrom && index_->hole_count == 0) {
      index_.reset();
      return;
    }
    index_->layout = next_layout();
    reindex();
  }
  // The values in order, as a vector.
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  // Slots, holes included. In a list with an index (256 values or more) a value keeps its slot
  // until the layout changes: appends add slots at the end and removals leave holes, both within
  // one layout; a squeeze numbers the slots anew under a new layout. No two lists share a layout
  // while they could differ in a slot. A short list, whose removals close their gaps, has layout 0.
  std::uint64_t layout() const { return index_ ? index_->layout : 0; }
  std::size_t slot_count() const { return slots_.size(); }
  const T& at_slot(std::size_t slot) const { return slots_[slot]; }
  bool hole_at(std::size_t slot) const { return index_ && is_hole(slot); }
  // Calls visit(slot) for the slot of every value, in order.
  template <class Visit>
  void for_each_slot(Visit&& visit) const {
    const std::size_t count = slots_.size();
    if (!index_ || index_->hole_count == 0) {
      for (std::size_t slot = 0; slot < count; ++slot) visit(slot);
      return;
    }
    const std::uint64_t* holes = index_->holes.data();
    for (std::size_t base = 0; base < count; base += 64) {
      std::uint64_t live = ~holes[base / 64];
      if (count - base < 64) live &= (std::uint64_t{1} << (count - base)) - 1;
      for (; live != 0; live &= live - 1) visit(base + static_cast<std::size_t>(std::countr_zero(live)));
    }
  }
  // Calls visit(slot) for every slot holding a value under `key`.
  template <class Visit>
  void for_each_slot_of(NodeId key, Visit&& visit) const {
    if (!index_) {
      for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (KeyOf{}(slots_[slot]) == key) visit(slot);
      }
      return;
    }
    const std::optional<std::size_t> entry = find_entry(key);
    if (!entry) return;
    for (std::size_t slot = index_->table[*entry]; slot != kEnd;) {
      visit(slot);
      slot = index_->next.empty() ? kEnd : index_->next[slot];
    }
  }
  // Squeezes the holes out and gives spare room back.
  void shrink_to_fit() {
    if (index_ && index_->hole_count > 0) squeeze();
    slots_.shrink_to_fit();
    if (index_) rebuild_table();
  }

  friend bool operator==(const SlotList& a, const SlotList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  friend class SlotRange<T>;
  // A list gains its index when it reaches this many slots, and loses it when a squeeze leaves it
  // under half of that; a short list is searched in place.
  static constexpr std::size_t kIndexFrom = 256;
  // Holes are squeezed out once there are at least this many and they outnumber the live values.
  static constexpr std::size_t kSqueezeFrom = 32;
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kGone = 1;
  static constexpr std::uint32_t kEnd = 0xFFFFFFFF;  // no further slot of the key

  // Open addressing over the slots: an entry is the slot of a key's first live occurrence, found by
  // comparing the key held in that slot, with a one-byte tag beside it (0 free, 1 removed, else bits
  // of the key) so that a probe reads a slot only on a tag match. Five bytes per entry instead of a
  // map entry holding the key again; lists stay under 2^32 slots. Once a key is listed twice, each
  // live slot links to the key's next live slot and each entry names the key's last slot, so that
  // a removal visits only the key's own slots.
  struct Index {
    std::vector<std::uint32_t> table;  // a power of two entries
    std::vector<std::uint8_t> tags;    // one per entry
    int shift = 64;                    // 64 - log2(table size)
    std::size_t used = 0;              // entries not free
    std::vector<std::uint64_t> holes;  // one bit per slot; empty while there is no hole
    std::size_t hole_count = 0;
    std::vector<std::uint32_t> next;  // one per slot; empty while no key is listed twice
    std::vector<std::uint32_t> last;  // one per entry, beside `next`
    std::uint64_t layout = 0;         // see layout()
  };

  static std::size_t home_of(NodeId key, int shift) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
  }
  // 2..255 from bits the home position does not use.
  static std::uint8_t tag_of(NodeId key) { return static_cast<std::uint8_t>(2 + key % 254); }

  bool is_hole(std::size_t slot) const {
    const std::vector<std::uint64_t>& holes = index_->holes;
    return !holes.empty() && (holes[slot / 64] >> (slot % 64) & 1) != 0;
  }

  void build_index() {
    index_ = std::make_unique<Index>();
    index_->layout = next_layout();
    rebuild_table();
  }

  // Fills a table sized for the live slots from them (chains relinked), at most three quarters
  // full so that appends after a run of removals do not rebuild it again soon.
  void rebuild_table() {
    Index& index = *index_;
    const std::size_t live = size();
    std::size_t capacity = 16;
    int bits = 4;
    while (capacity * 3 < (live + 1) * 4) {
      capacity *= 2;
      ++bits;
    }
    // Both made before either is swapped in: a failed allocation leaves the table as it was.
    std::vector<std::uint32_t> table(capacity, 0);
    std::vector<std::uint8_t> tags(capacity, kFree);
    index.table.swap(table);
    index.tags.swap(tags);
    index.shift = 64 - bits;
    index.used = 0;
    index.next.clear();
    index.last.clear();
    index_live_slots();
  }

  // Indexes the live slots again in the table as it is sized (the chains relinked in the room they
  // had), after slots were dropped from the end.
  void reindex() {
    Index& index = *index_;
    std::fill(index.table.begin(), index.table.end(), 0);
    std::fill(index.tags.begin(), index.tags.end(), kFree);
    index.used = 0;
    index.next.clear();
    index.last.clear();
    index_live_slots();
  }

  // Indexes every live slot in order, each key's home asked for a few slots ahead: found as the
  // keys come, each would wait for memory in a long list's table.
  void index_live_slots() {
    constexpr std::size_t kAhead = 16;
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slot + kAhead < slots_.size()) prefetch(KeyOf{}(slots_[slot + kAhead]));
      if (!is_hole(slot)) index_slot(slot);
    }
  }

  // The table entry holding `key`, or none.
  std::optional<std::size_t> find_entry(NodeId key) const {
    const Index& index = *index_;
    const std::size_t mask = index.table.size() - 1;
    const std::uint8_t want = tag_of(key);
    for (std::size_t at = home_of(key, index.shift);; at = (at + 1) & mask) {
      const std::uint8_t tag = index.tags[at];
      if (tag == kFree) return std::nullopt;
      if (tag == want && KeyOf{}(slots_[index.table[at]]) == key) return at;
    }
  }

  // Records `slot` as the first live occurrence of its key, unless the key is listed already.
  void index_slot(std::size_t slot) {
    Index& index = *index_;
    const NodeId key = KeyOf{}(slots_[slot]);
    const std::size_t mask = index.table.size() - 1;
    const std::uint8_t want = tag_of(key);
    std::optional<std::size_t> reuse;  // the first removed entry on the way
    std::size_t at = home_of(key, index.shift);
    for (;; at = (at + 1) & mask) {
      const std::uint8_t tag = index.tags[at];
      if (tag == kFree) break;
      if (tag == kGone) {
        if (!reuse) reuse = at;
      } else if (tag == want && KeyOf{}(slots_[index.table[at]]) == key) {
        link_repeat(at, slot);
        return;
      }
    }
    if (reuse) {
      at = *reuse;
    } else {
      ++index.used;
    }
    index.tags[at] = want;
    index.table[at] = static_cast<std::uint32_t>(slot);
    if (!index.last.empty()) index.last[at] = static_cast<std::uint32_t>(slot);
  }

  // Chains `slot` after the last slot of the key of entry `at`.
  void link_repeat(std::size_t at, std::size_t slot) {
    Index& index = *index_;
    if (index.next.empty()) {
      // Every key listed so far stands once: its first slot is its last.
      index.next.assign(slots_.size(), kEnd);
      index.last = index.table;
    }
    index.next[index.last[at]] = static_cast<std::uint32_t>(slot);
    index.last[at] = static_cast<std::uint32_t>(slot);
  }

  void mark_hole(std::size_t slot) {
    if (index_->holes.empty()) index_->holes.assign((slots_.size() + 63) / 64, 0);
    index_->holes[slot / 64] |= std::uint64_t{1} << (slot % 64);
    ++index_->hole_count;
  }

  // Moves the live values together, in order, and indexes their new slots.
  void squeeze() {
    std::size_t kept = 0;
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      if (!is_hole(slot)) slots_[kept++] = slots_[slot];
    }
    slots_.shrink_to(kept);
    if (kept < kIndexFrom / 2) {
      index_.reset();
      return;
    }
    index_->holes.clear();
    index_->hole_count = 0;
    index_->layout = next_layout();
    rebuild_table();
  }

  static std::uint64_t next_layout() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  SlotRoom<T> slots_;
  std::unique_ptr<Index> index_;  // none while the list is short: it is then searched in place
};

}  // namespace varnoke
