// The node table of an HNSW graph: each node id is mapped once to a dense slot, and the neighbour
// lists name slots. Level-0 lists live in one array with a fixed row per slot (a count and up to
// `row_width` slots); a longer list (only a loaded graph can hold one) moves out of its row. Higher
// levels, which few nodes have, keep a small list each. An id that lists name but that is not in the
// graph (a removed node, or one a loaded graph names) keeps a "ghost" slot without lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace varnoke {

using NodeId = std::uint64_t;
using HnswSlot = std::uint32_t;

class HnswTable {
 public:
  // Level-0 lists up to `width` entries stay in their row; set while the table is empty.
  void set_row_width(std::uint64_t width);

  // Nodes in the graph (ghosts not counted).
  std::size_t size() const { return present_; }
  std::size_t slot_count() const { return ids_.size(); }

  // The slot of `id`, or kNoSlot.
  HnswSlot find(NodeId id) const {
    auto it = slots_.find(id);
    return it == slots_.end() ? kNoSlot : it->second;
  }
  // The slot of `id`, added as a ghost when it has none yet.
  HnswSlot slot_of(NodeId id);

  NodeId id(HnswSlot slot) const { return ids_[slot]; }
  void prefetch_id(HnswSlot slot) const { __builtin_prefetch(ids_.data() + slot); }
  bool present(HnswSlot slot) const { return levels_[slot] != kGhost; }
  // Lists of a slot; 0 for a ghost.
  std::uint64_t levels(HnswSlot slot) const { return present(slot) ? levels_[slot] : 0; }

  // The list of `slot` on `level` (< levels(slot)).
  std::span<const HnswSlot> list(HnswSlot slot, std::uint64_t level) const {
    if (level == 0) {
      const HnswSlot* row = row_of(slot);
      if (row[0] != kLongRow) return {row + 1, row[0]};
      return long_rows_.at(slot);
    }
    return upper_[slot][level - 1];
  }

  // Makes the slot a node with `levels` empty lists.
  void reset(HnswSlot slot, std::uint64_t levels);
  // Turns the node into a ghost.
  void drop(HnswSlot slot);
  void assign(HnswSlot slot, std::uint64_t level, std::span<const HnswSlot> list);
  // Removes every entry naming `target` from the lists of `slot`.
  void erase_from(HnswSlot slot, HnswSlot target);

  std::uint64_t memory_bytes() const;

  static constexpr HnswSlot kNoSlot = UINT32_MAX;

 private:
  static constexpr std::uint32_t kGhost = UINT32_MAX;
  static constexpr HnswSlot kLongRow = UINT32_MAX;

  const HnswSlot* row_of(HnswSlot slot) const { return level0_.data() + std::size_t{slot} * stride_; }
  HnswSlot* row_of(HnswSlot slot) { return level0_.data() + std::size_t{slot} * stride_; }

  absl::flat_hash_map<NodeId, HnswSlot> slots_;
  std::vector<NodeId> ids_;
  std::vector<std::uint32_t> levels_;
  std::size_t present_ = 0;
  std::size_t stride_ = 33;
  std::vector<HnswSlot> level0_;
  absl::flat_hash_map<HnswSlot, std::vector<HnswSlot>> long_rows_;
  std::vector<std::vector<std::vector<HnswSlot>>> upper_;
};

}  // namespace varnoke
