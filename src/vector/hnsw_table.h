// The node table of an HNSW graph: each node id is mapped once to a dense slot, and the neighbour
// lists name slots. Every slot has a row in one array, in slot order: room for a copy of its vector
// (once the field's common length is known), then room for up to `row_width` slots of its level-0
// list, whose length is kept apart; a longer list (only a loaded graph can hold one) moves out of its
// row. A search that measured a node has so fetched the lines its expansion reads next. Higher
// levels, which few nodes have, keep a small list each. An id that lists name but that is not in the
// graph (a removed node, or one a loaded graph names) keeps a "ghost" slot without lists.
// Beside each slot the table caches the vector the store last lent for it, and beside each level-0
// row the owner's distance to every entry and how the last neighbour selection over the row decided
// it; they hold while the store's lend generation, and its content generation, are the ones they
// were taken under. Cached vectors of the common length are copied into their rows, so that a search
// finds a neighbour's vector from its slot alone, without first reading where the store keeps it.
// The caches change under const searches too, so one graph serves one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/huge_page_allocator.h"
#include "common/node_id.h"
#include "common/prefetch.h"

namespace varnoke {

using HnswSlot = std::uint32_t;

// The table's large arrays, which searches read at random, are huge page blocks
// (common/huge_page_allocator.h); smaller ones start on a cache line.
inline constexpr std::size_t kTableLine = 64;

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
  HnswSlot slot_of(NodeId id) {
    const HnswSlot slot = find(id);
    return slot != kNoSlot ? slot : add_slot(id);
  }

  NodeId id(HnswSlot slot) const { return entries_[slot].id; }
  void prefetch_id(HnswSlot slot) const { __builtin_prefetch(entries_.data() + slot); }
  // Asks for every line the room of the slot's level-0 list spans.
  [[gnu::always_inline]] void prefetch_row(HnswSlot slot) const { prefetch_lines(rows_.list(slot), rows_.list_bytes); }
  // Makes room in the rows to copy the vectors (once their length is known). Call before an
  // operation, never during one: rows move, so views lent before may dangle (slot_of() may move them
  // too, when the array grows).
  void ready_copies() const;

  // The vector `source` lends for the slot's id, remembered while the source's lend generation
  // stays `generation` (absence is not remembered). A fresh row answers without the slot's entry.
  template <class Source>
  std::optional<std::span<const float>> lend(HnswSlot slot, const Source& source, std::uint64_t generation) const {
    if (rows_.fresh(slot, generation, entries_.size())) return std::span<const float>(rows_.copy(slot), rows_.length);
    return lend_cached(slot, source, generation);
  }
  // Once searches under the lend generation `generation` have made half the row copies fresh,
  // copies every other node's vector into its row (once per generation), so that later searches read
  // no epochs; the copying costs at most what the fresh half already cost.
  template <class Source>
  void complete_copies(const Source& source, std::uint64_t generation) const {
    if (rows_.copy_bytes == 0 || rows_.generation != generation || completed_generation_ == generation) return;
    if (rows_.fresh_rows == entries_.size() || rows_.fresh_rows * 2 < entries_.size()) return;
    completed_generation_ = generation;
    for (HnswSlot slot = 0; slot < entries_.size(); ++slot) {
      if (present(slot)) lend(slot, source, generation);
    }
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
    return {row_distances_.data() + std::size_t{slot} * stride_, counts_[slot]};
  }
  std::span<const HnswSlot> row_marks(HnswSlot slot) const {
    return {row_marks_.data() + std::size_t{slot} * stride_, counts_[slot]};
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
      const std::uint16_t count = counts_[slot];
      if (count != kLongRow) [[likely]]
        return {rows_.list(slot), count};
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

  // From record_changes() on, slot_of(), reset() and assign() note what they replace, each before
  // it changes anything, so that take_back_changes() puts the table back as it was without
  // allocating (an insert that runs out of memory part way is undone). keep_changes() ends the
  // record. A change whose note cannot be made throws with nothing changed.
  void record_changes() { recording_ = true; }
  void keep_changes();
  void take_back_changes();

  static constexpr HnswSlot kNoSlot = UINT32_MAX;

 private:
  static constexpr std::uint32_t kGhost = UINT32_MAX;
  // The count of a level-0 list kept out of its row (rows hold fewer than kMaxRowWidth + 1 entries).
  static constexpr std::uint16_t kLongRow = UINT16_MAX;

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
      if (rows_.copy_bytes != 0) {
        rows_.mark_fresh(slot, generation);
        return std::span<const float>(rows_.copy(slot), rows_.length);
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
    rows_.mark_stale(slot);
    if (!v || v->data() == nullptr) return v;
    e.size = static_cast<std::uint32_t>(v->size());
    e.generation = generation;
    if (rows_.length == 0) rows_.length = v->size();
    if (rows_.copy_bytes != 0 && v->size() == rows_.length) {
      float* copy = rows_.copy(slot);
      std::memcpy(copy, v->data(), v->size_bytes());
      e.data = nullptr;
      rows_.mark_fresh(slot, generation);
      return std::span<const float>(copy, rows_.length);
    }
    e.data = v->data();
    return v;
  }
  // A level-0 list too long for its row (kept out of line: the row is the hot path).
  std::span<const HnswSlot> long_row(HnswSlot slot) const;

  struct Entry {
    NodeId id = 0;
    const float* data = nullptr;   // null: the copy in the slot's row
    std::uint64_t generation = 0;  // of the cached vector; lend generations start at 1
    std::uint32_t size = 0;
    float root = -1.0f;
  };

  // The rows: per slot a copy of its vector of `length` floats (from the first line of the row, once
  // the rows have room for copies) and then room for its level-0 list, each row whole cache lines
  // when it has a copy. A row's copy is fresh while its epoch is the current one: it then holds the
  // vector its entry caches under `generation`, the lend generation the epoch stands for, so a
  // search reads the small array of epochs in place of the entries.
  struct Rows {
    struct Free {
      Free() noexcept : bytes(0) {}
      explicit Free(std::size_t b) noexcept : bytes(b) {}
      std::size_t bytes;
      void operator()(std::byte* p) const { free_huge_block(p, bytes, kTableLine); }
    };
    std::unique_ptr<std::byte[], Free> block;
    std::size_t length = 0;      // floats of a copy; 0: not known yet
    std::size_t copy_bytes = 0;  // room for a copy at the start of each row; 0: none yet
    std::size_t list_bytes = 0;  // room for a level-0 list after it
    std::size_t row_bytes = 0;
    std::size_t capacity = 0;                 // rows the block holds
    std::unique_ptr<std::uint32_t[]> epochs;  // per row
    std::uint32_t epoch = 0;                  // 0: no copy is fresh
    std::uint64_t generation = 0;
    // Rows whose epoch is the current one: once every slot's is, a search reads no epoch at all.
    std::size_t fresh_rows = 0;

    Rows() = default;
    Rows(const Rows& other);
    Rows& operator=(const Rows& other) {
      if (this != &other) *this = Rows(other);
      return *this;
    }
    Rows(Rows&&) noexcept = default;
    Rows& operator=(Rows&&) noexcept = default;

    // Rows of `capacity` rows laid out for copies of `copy_bytes` and lists of `list_bytes`, holding
    // the lists of this one's first `slots` rows (and their copies, when both have room for them)
    // and their stamps, which stand only for copies.
    Rows relaid(std::size_t copy_bytes, std::size_t list_bytes, std::size_t capacity, std::size_t slots) const;
    // Takes the epochs of the first `slots` rows of another layout.
    void take_epochs(const std::uint32_t* from, std::size_t slots);

    float* copy(HnswSlot slot) const { return reinterpret_cast<float*>(block.get() + std::size_t{slot} * row_bytes); }
    HnswSlot* list(HnswSlot slot) const {
      return reinterpret_cast<HnswSlot*>(block.get() + std::size_t{slot} * row_bytes + copy_bytes);
    }
    // `slots`: the slots in use, the only rows that can be fresh.
    bool fresh(HnswSlot slot, std::uint64_t lend_generation, std::size_t slots) const {
      return lend_generation == generation && (fresh_rows == slots || epochs[slot] == epoch);
    }
    // Call only for a row whose copy holds the vector the slot's entry caches under `lend_generation`.
    void mark_fresh(HnswSlot slot, std::uint64_t lend_generation) {
      if (lend_generation != generation) {
        // A new epoch leaves every copy stale; on wrapping the old stamps are cleared.
        generation = lend_generation;
        fresh_rows = 0;
        if (++epoch == 0) {
          std::fill_n(epochs.get(), capacity, 0);
          epoch = 1;
        }
      }
      if (epochs[slot] != epoch) ++fresh_rows;
      epochs[slot] = epoch;
    }
    void mark_stale(HnswSlot slot) {
      if (epoch != 0 && epochs[slot] == epoch) --fresh_rows;
      epochs[slot] = 0;
    }
  };

  // A ghost slot for `id`, which has none.
  HnswSlot add_slot(NodeId id);
  // Room for `slots` rows, keeping the layout.
  void grow_rows(std::size_t slots);
  // Grows every per-slot array so that one more slot allocates nothing.
  void make_room_for_slot();

  // What one change replaced: an added slot, or a slot's lists (reset) or one of them (assign).
  struct Replaced {
    enum class Kind : std::uint8_t { AddedSlot, Lists, List };
    Kind kind = Kind::List;
    HnswSlot slot = 0;
    std::uint64_t level = 0;
    std::uint32_t levels = 0;  // Lists: the slot's levels_ entry
    std::uint16_t count = 0;   // Lists, or a level-0 List: the slot's counts_ entry
    // A level-0 row's entries and memo (row generation 0: none); an upper List's list, moved out.
    std::vector<HnswSlot> list;
    std::uint64_t row_generation = 0;
    std::vector<float> distances;
    std::vector<HnswSlot> marks;
    // Lists: the upper lists, moved out; a long level-0 row: its list, moved out (had_long_row).
    std::vector<std::vector<HnswSlot>> upper;
    std::vector<HnswSlot> long_row;
    bool had_long_row = false;
  };
  // The next note to fill (allocates at most the note itself); counted once note_made() is called.
  Replaced& next_note();
  void note_made() { ++notes_; }
  // Notes the level-0 row of `slot` into `note` (allocates; changes nothing).
  void note_row(Replaced& note, HnswSlot slot) const;
  void restore_row(Replaced& note);
  void assign_upper(HnswSlot slot, std::uint64_t level, std::span<const HnswSlot> list);
  void assign_level0(HnswSlot slot, std::span<const HnswSlot> list);

  absl::flat_hash_map<NodeId, HnswSlot> slots_;
  mutable std::vector<Entry> entries_;
  mutable Rows rows_;
  // The lend generation complete_copies() last copied every row under (0: none).
  mutable std::uint64_t completed_generation_ = 0;
  std::vector<std::uint32_t> levels_;
  // The length of each slot's level-0 list, or kLongRow.
  std::vector<std::uint16_t> counts_;
  std::size_t present_ = 0;
  // Memo entries per slot: one more than a row's list holds.
  std::size_t stride_ = 33;
  // The memos, allocated with the first one set (a graph built at once and never grown has none).
  std::vector<std::uint64_t> row_generations_;
  std::vector<float> row_distances_;
  std::vector<HnswSlot> row_marks_;
  absl::flat_hash_map<HnswSlot, std::vector<HnswSlot>> long_rows_;
  std::vector<std::vector<std::vector<HnswSlot>>> upper_;
  // The record of changes; its first notes_ entries are in use (the others keep their room).
  bool recording_ = false;
  std::vector<Replaced> replaced_;
  std::size_t notes_ = 0;
};

}  // namespace varnoke
