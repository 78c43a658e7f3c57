// The dense node table of an HNSW graph.
#include "vector/hnsw_table.h"

#include <sys/mman.h>

#include <algorithm>

namespace varnoke {

namespace {
// Rows wider than this would waste more than they save; longer lists move out of their row.
constexpr std::uint64_t kMaxRowWidth = 255;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t block_alignment(std::size_t bytes) { return bytes >= kHugePage ? kHugePage : 64; }
}  // namespace

void* allocate_table_block(std::size_t bytes) {
  const std::size_t alignment = block_alignment(bytes);
  void* block = ::operator new(bytes, std::align_val_t{alignment});
#ifdef MADV_HUGEPAGE
  // Whole huge pages only: the part of the last one past the block may belong to another.
  if (alignment == kHugePage) ::madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return block;
}

void free_table_block(void* block, std::size_t bytes) {
  ::operator delete(block, std::align_val_t{block_alignment(bytes)});
}

void HnswTable::set_row_width(std::uint64_t width) {
  if (entries_.empty()) stride_ = std::min(width, kMaxRowWidth) + 1;
}

void HnswTable::reserve(std::size_t slots) {
  slots_.reserve(slots);
  entries_.reserve(slots);
  levels_.reserve(slots);
  level0_.reserve(slots * stride_);
  upper_.reserve(slots);
}

HnswSlot HnswTable::slot_of(NodeId id) {
  auto [it, added] = slots_.try_emplace(id, static_cast<HnswSlot>(entries_.size()));
  if (!added) return it->second;
  entries_.push_back(Entry{id});
  levels_.push_back(kGhost);
  level0_.resize(level0_.size() + stride_, 0);
  if (!row_generations_.empty()) {
    row_generations_.push_back(0);
    row_distances_.resize(level0_.size());
    row_marks_.resize(level0_.size());
  }
  upper_.emplace_back();
  return it->second;
}

void HnswTable::reset(HnswSlot slot, std::uint64_t levels) {
  if (!present(slot)) ++present_;
  levels_[slot] = static_cast<std::uint32_t>(levels);
  row_of(slot)[0] = 0;
  forget_row(slot);
  long_rows_.erase(slot);
  upper_[slot].assign(levels > 0 ? levels - 1 : 0, {});
}

void HnswTable::drop(HnswSlot slot) {
  if (!present(slot)) return;
  --present_;
  levels_[slot] = kGhost;
  row_of(slot)[0] = 0;
  forget_row(slot);
  long_rows_.erase(slot);
  upper_[slot] = {};
}

void HnswTable::assign(HnswSlot slot, std::uint64_t level, std::span<const HnswSlot> list) {
  if (level > 0) {
    upper_[slot][level - 1].assign(list.begin(), list.end());
    return;
  }
  forget_row(slot);
  HnswSlot* row = row_of(slot);
  if (list.size() < stride_) {
    row[0] = static_cast<HnswSlot>(list.size());
    std::copy(list.begin(), list.end(), row + 1);
    long_rows_.erase(slot);
  } else {
    row[0] = kLongRow;
    long_rows_[slot].assign(list.begin(), list.end());
  }
}

void HnswTable::ready_copies() const {
  const std::size_t slots = entries_.size();
  if (copies_.length == 0 || copies_.slots >= slots) return;
  const std::size_t bytes_per_row = (copies_.length * sizeof(float) + 63) / 64 * 64;
  const std::size_t room = std::max(slots, entries_.capacity());
  Copies grown;
  grown.values = std::unique_ptr<float[], Copies::Free>(static_cast<float*>(allocate_table_block(room * bytes_per_row)),
                                                        Copies::Free(room * bytes_per_row));
  grown.length = copies_.length;
  grown.bytes_per_row = bytes_per_row;
  grown.slots = room;
  grown.epochs.reset(new std::uint32_t[room]());
  grown.epoch = copies_.epoch;
  grown.generation = copies_.generation;
  if (copies_.slots > 0) {
    std::memcpy(grown.values.get(), copies_.values.get(), copies_.slots * bytes_per_row);
    std::copy_n(copies_.epochs.get(), copies_.slots, grown.epochs.get());
  }
  // Entries beyond the old rows that name a row come from a copied table: they lend afresh.
  for (std::size_t slot = copies_.slots; slot < slots; ++slot) {
    if (entries_[slot].data == nullptr) entries_[slot].generation = 0;
  }
  copies_ = std::move(grown);
}

std::span<const HnswSlot> HnswTable::long_row(HnswSlot slot) const { return long_rows_.at(slot); }

void HnswTable::assign_row(HnswSlot slot, std::span<const HnswSlot> list, std::span<const float> distances,
                           std::span<const HnswSlot> marks, std::uint64_t generation) {
  assign(slot, 0, list);
  if (list.size() >= stride_) return;
  if (row_generations_.empty()) {
    row_generations_.resize(entries_.size());
    row_distances_.resize(level0_.size());
    row_marks_.resize(level0_.size());
  }
  const std::size_t at = std::size_t{slot} * stride_;
  std::copy(distances.begin(), distances.end(), row_distances_.begin() + at);
  std::copy(marks.begin(), marks.end(), row_marks_.begin() + at);
  row_generations_[slot] = generation;
}

void HnswTable::erase_from(HnswSlot slot, HnswSlot target) {
  std::vector<HnswSlot> kept;
  for (std::uint64_t level = 0; level < levels(slot); ++level) {
    const std::span<const HnswSlot> list = this->list(slot, level);
    if (std::find(list.begin(), list.end(), target) == list.end()) continue;
    kept.clear();
    for (HnswSlot s : list) {
      if (s != target) kept.push_back(s);
    }
    assign(slot, level, kept);
  }
}

std::uint64_t HnswTable::memory_bytes() const {
  // Entries the id map takes before it grows (its load factor is 7/8).
  const std::uint64_t map_slots = slots_.capacity();
  std::uint64_t bytes = (map_slots - map_slots / 8) * 12;
  bytes += entries_.capacity() * sizeof(Entry) + levels_.capacity() * 4 + level0_.capacity() * 4 +
           upper_.capacity() * 24;
  bytes += copies_.slots * (copies_.bytes_per_row + sizeof(std::uint32_t));
  bytes += row_generations_.capacity() * 8 + row_distances_.capacity() * 4 + row_marks_.capacity() * 4;
  for (const auto& lists : upper_) {
    bytes += lists.capacity() * 24;
    for (const auto& list : lists) bytes += list.capacity() * 4;
  }
  for (const auto& [slot, list] : long_rows_) bytes += 40 + list.capacity() * 4;
  return bytes;
}

}  // namespace varnoke
