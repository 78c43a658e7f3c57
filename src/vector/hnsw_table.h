// The node table of an HNSW graph: each node id is mapped once to a dense slot, and the neighbour
// lists name slots. Level-0 lists live in one array with a fixed row per slot (a count and up to
// `row_width` slots); a longer list (only a loaded graph can hold one) moves out of its row. Higher
// levels, which few nodes have, keep a small list each. An id that lists name but that is not in the
// graph (a removed node, or one a loaded graph names) keeps a "ghost" slot without lists.
// Beside each slot the table caches the vector the store last lent for it, and beside each level-0
// row the owner's distance to every entry and how the last neighbour selection over the row decided
// it; they hold while the store's lend generation, and its content generation, are the ones they
// were taken under. Cached vectors of the field's common length are copied into rows of one array in
// slot order, so that a search finds a neighbour's vector from its slot alone, without first reading
// where the store keeps it. The caches change under const searches too, so one graph serves one
// thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/node_id.h"

namespace varnoke {

using HnswSlot = std::uint32_t;

// Blocks for the table's large arrays, which searches read at random: a block of a huge page or more
// starts on one and is asked to be backed by huge pages, which spares most address translation
// misses; smaller ones start on a cache line.
void* allocate_table_block(std::size_t bytes);
void free_table_block(void* block, std::size_t bytes);

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_table_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { free_table_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TableAllocator<U>&) const {
    return true;
  }
};

class HnswTable {
 public:
  // Level-0 lists up to `width` entries stay in their row; set while the table is empty.
  void set_row_width(std::uint64_t width);
  // Room for `slots` slots, for a table filled at once.
  void reserve(std::size_t slots);

  // Nodes in the graph (ghosts not counted).
  std::size_t size() const { return present_; }
  std::size_t slot_count() const { return entries_.size(); }

  // The slot of `id`, or kNoSlot.
  HnswSlot find(NodeId id) const {
    auto it = slots_.find(id);
    return it == slots_.end() ? kNoSlot : it->second;
  }
  // The slot of `id`, added as a ghost when it has none yet.
  HnswSlot slot_of(NodeId id);

  NodeId id(HnswSlot slot) const { return entries_[slot].id; }
  void prefetch_id(HnswSlot slot) const { __builtin_prefetch(entries_.data() + slot); }
  // Asks for every line the slot's level-0 row spans.
  void prefetch_row(HnswSlot slot) const {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(row_of(slot));
    const std::uintptr_t end = start + stride_ * sizeof(HnswSlot);
    for (std::uintptr_t line = start & ~std::uintptr_t{63}; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  // Makes room to copy the vectors of every slot the table has (once their length is known). Call
  // before an operation, never during one: rows move, so views lent before may dangle.
  void ready_copies() const;

  // The vector `source` lends for the slot's id, remembered while the source's lend generation
  // stays `generation` (absence is not remembered). A fresh row answers without the slot's entry.
  template <class Source>
  std::optional<std::span<const float>> lend(HnswSlot slot, const Source& source, std::uint64_t generation) const {
    if (copies_.fresh(slot, generation)) return std::span<const float>(copies_.row(slot), copies_.length);
    return lend_cached(slot, source, generation);
  }
  // The root of the squared norm of the slot's cached vector (negative until set); use only right
  // after lend() answered for the same generation.
  float cached_root(HnswSlot slot) const { return entries_[slot].root; }
  // Writes only a changed root, which keeps the entry's line clean.
  void set_cached_root(HnswSlot slot, float root) const {
    if (entries_[slot].root != root) entries_[slot].root = root;
  }

  // Marks of a level-0 row memo entry: kept by the last selection, or not known; any other value is
  // the slot of a kept entry strictly nearer to it than the owner.
  static constexpr HnswSlot kKeptMark = UINT32_MAX;
  static constexpr HnswSlot kUnknownMark = UINT32_MAX - 1;
  // The content generation the slot's level-0 memo holds for (0: none).
  std::uint64_t row_generation(HnswSlot slot) const {
    return slot < row_generations_.size() ? row_generations_[slot] : 0;
  }
  // Per entry of the level-0 list: the owner's distance to it, and its mark.
  std::span<const float> row_distances(HnswSlot slot) const {
    return {row_distances_.data() + std::size_t{slot} * stride_, row_of(slot)[0]};
  }
  std::span<const HnswSlot> row_marks(HnswSlot slot) const {
    return {row_marks_.data() + std::size_t{slot} * stride_, row_of(slot)[0]};
  }
  // Sets the level-0 list with its memo, taken under the content generation `generation`.
  void assign_row(HnswSlot slot, std::span<const HnswSlot> list, std::span<const float> distances,
                  std::span<const HnswSlot> marks, std::uint64_t generation);
  bool present(HnswSlot slot) const { return levels_[slot] != kGhost; }
  // Lists of a slot; 0 for a ghost.
  std::uint64_t levels(HnswSlot slot) const { return present(slot) ? levels_[slot] : 0; }

  // The list of `slot` on `level` (< levels(slot)).
  std::span<const HnswSlot> list(HnswSlot slot, std::uint64_t level) const {
    if (level == 0) {
      const HnswSlot* row = row_of(slot);
      if (row[0] != kLongRow) [[likely]] return {row + 1, row[0]};
      return long_row(slot);
    }
    return upper_[slot][level - 1];
  }

  // Makes the slot a node with `levels` empty lists.
  void reset(HnswSlot slot, std::uint64_t levels);
  // Turns the node into a ghost.
  void drop(HnswSlot slot);
  // Sets a list; a level-0 one loses its memo.
  void assign(HnswSlot slot, std::uint64_t level, std::span<const HnswSlot> list);
  // Removes every entry naming `target` from the lists of `slot`.
  void erase_from(HnswSlot slot, HnswSlot target);

  std::uint64_t memory_bytes() const;

  static constexpr HnswSlot kNoSlot = UINT32_MAX;

 private:
  static constexpr std::uint32_t kGhost = UINT32_MAX;
  static constexpr HnswSlot kLongRow = UINT32_MAX;

  void forget_row(HnswSlot slot) {
    if (slot < row_generations_.size()) row_generations_[slot] = 0;
  }
  // lend() when the slot's row is not fresh: answers from the entry's cache when it holds (marking
  // the row fresh when it answers from there), otherwise asks the source.
  template <class Source>
  std::optional<std::span<const float>> lend_cached(HnswSlot slot, const Source& source,
                                                    std::uint64_t generation) const {
    const Entry& e = entries_[slot];
    if (e.generation == generation) {
      if (e.data != nullptr) return std::span<const float>(e.data, e.size);
      if (slot < copies_.slots) {
        copies_.mark_fresh(slot, generation);
        return std::span<const float>(copies_.row(slot), copies_.length);
      }
    }
    return lend_afresh(slot, source, generation);
  }
  // Asks the source and caches its answer, copied into the slot's row when there is one and the
  // vector has the common length.
  template <class Source>
  [[gnu::noinline]] std::optional<std::span<const float>> lend_afresh(HnswSlot slot, const Source& source,
                                                                      std::uint64_t generation) const {
    Entry& e = entries_[slot];
    auto v = source.lend(e.id);
    e.root = -1.0f;
    e.generation = 0;
    copies_.mark_stale(slot);
    if (!v || v->data() == nullptr) return v;
    e.size = static_cast<std::uint32_t>(v->size());
    e.generation = generation;
    if (copies_.length == 0) copies_.length = v->size();
    if (slot < copies_.slots && v->size() == copies_.length) {
      float* row = copies_.row(slot);
      std::memcpy(row, v->data(), v->size_bytes());
      e.data = nullptr;
      copies_.mark_fresh(slot, generation);
      return std::span<const float>(row, copies_.length);
    }
    e.data = v->data();
    return v;
  }
  // A level-0 list too long for its row (kept out of line: the row is the hot path).
  std::span<const HnswSlot> long_row(HnswSlot slot) const;
  const HnswSlot* row_of(HnswSlot slot) const { return level0_.data() + std::size_t{slot} * stride_; }
  HnswSlot* row_of(HnswSlot slot) { return level0_.data() + std::size_t{slot} * stride_; }

  struct Entry {
    NodeId id = 0;
    const float* data = nullptr;   // null: the slot's row of the copies
    std::uint64_t generation = 0;  // of the cached vector; lend generations start at 1
    std::uint32_t size = 0;
    float root = -1.0f;
  };

  // Vectors of `length` floats, each in a row of whole cache lines; a slot has a row when below
  // `slots`. A copied table starts without rows (its entries then lend afresh). A row is fresh while
  // its epoch is the current one: it then holds the vector its entry caches under `generation`, the
  // lend generation the epoch stands for, so a search reads the small array of epochs in place of
  // the entries.
  struct Copies {
    struct Free {
      Free() noexcept : bytes(0) {}
      explicit Free(std::size_t b) noexcept : bytes(b) {}
      std::size_t bytes;
      void operator()(float* p) const { free_table_block(p, bytes); }
    };
    std::unique_ptr<float[], Free> values;
    std::size_t length = 0;  // 0: not known yet
    std::size_t bytes_per_row = 0;
    std::size_t slots = 0;
    std::unique_ptr<std::uint32_t[]> epochs;  // per row
    std::uint32_t epoch = 0;                  // 0: no row is fresh
    std::uint64_t generation = 0;

    Copies() = default;
    Copies(const Copies& other) : length(other.length) {}
    Copies& operator=(const Copies& other) {
      if (this != &other) *this = Copies(other);
      return *this;
    }
    Copies(Copies&&) noexcept = default;
    Copies& operator=(Copies&&) noexcept = default;

    float* row(HnswSlot slot) const { return values.get() + std::size_t{slot} * (bytes_per_row / sizeof(float)); }
    bool fresh(HnswSlot slot, std::uint64_t lend_generation) const {
      return lend_generation == generation && slot < slots && epochs[slot] == epoch;
    }
    // Call only for a row that holds the vector the slot's entry caches under `lend_generation`.
    void mark_fresh(HnswSlot slot, std::uint64_t lend_generation) {
      if (lend_generation != generation) {
        // A new epoch leaves every row stale; on wrapping the old stamps are cleared.
        generation = lend_generation;
        if (++epoch == 0) {
          std::fill_n(epochs.get(), slots, 0);
          epoch = 1;
        }
      }
      epochs[slot] = epoch;
    }
    void mark_stale(HnswSlot slot) {
      if (slot < slots) epochs[slot] = 0;
    }
  };

  absl::flat_hash_map<NodeId, HnswSlot> slots_;
  mutable std::vector<Entry> entries_;
  mutable Copies copies_;
  std::vector<std::uint32_t> levels_;
  std::size_t present_ = 0;
  std::size_t stride_ = 33;
  std::vector<HnswSlot, TableAllocator<HnswSlot>> level0_;
  // The memos, allocated with the first one set (a graph built at once and never grown has none).
  std::vector<std::uint64_t> row_generations_;
  std::vector<float> row_distances_;
  std::vector<HnswSlot> row_marks_;
  absl::flat_hash_map<HnswSlot, std::vector<HnswSlot>> long_rows_;
  std::vector<std::vector<std::vector<HnswSlot>>> upper_;
};

}  // namespace varnoke
