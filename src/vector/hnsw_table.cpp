// The dense node table of an HNSW graph.
#include "vector/hnsw_table.h"

#include <algorithm>

namespace varnoke {

namespace {
// Rows wider than this would waste more than they save; longer lists move out of their row.
constexpr std::uint64_t kMaxRowWidth = 255;
}  // namespace

void HnswTable::set_row_width(std::uint64_t width) {
  if (!entries_.empty()) return;
  stride_ = std::min(width, kMaxRowWidth) + 1;
  // Rows reserved already take the new width.
  if (rows_.capacity > 0) grow_rows(rows_.capacity);
}

void HnswTable::reserve(std::size_t slots) {
  slots_.reserve(slots);
  entries_.reserve(slots);
  levels_.reserve(slots);
  counts_.reserve(slots);
  upper_.reserve(slots);
  if (slots > rows_.capacity) grow_rows(slots);
}

HnswSlot HnswTable::slot_of(NodeId id) {
  auto [it, added] = slots_.try_emplace(id, static_cast<HnswSlot>(entries_.size()));
  if (!added) return it->second;
  entries_.push_back(Entry{id});
  levels_.push_back(kGhost);
  counts_.push_back(0);
  if (entries_.size() > rows_.capacity) grow_rows(std::max<std::size_t>(2 * rows_.capacity, 16));
  if (!row_generations_.empty()) {
    row_generations_.push_back(0);
    row_distances_.resize(entries_.size() * stride_);
    row_marks_.resize(entries_.size() * stride_);
  }
  upper_.emplace_back();
  return it->second;
}

void HnswTable::grow_rows(std::size_t slots) {
  const std::size_t list_bytes = (stride_ - 1) * sizeof(HnswSlot);
  rows_ = rows_.relaid(rows_.copy_bytes, list_bytes, slots, entries_.size());
}

namespace {
std::size_t whole_lines(std::size_t bytes) { return (bytes + kTableLine - 1) / kTableLine * kTableLine; }
}  // namespace

HnswTable::Rows HnswTable::Rows::relaid(std::size_t new_copy_bytes, std::size_t new_list_bytes,
                                        std::size_t new_capacity, std::size_t slots) const {
  Rows rows;
  rows.length = length;
  rows.copy_bytes = new_copy_bytes;
  rows.list_bytes = new_list_bytes;
  rows.row_bytes = new_copy_bytes == 0 ? new_list_bytes : whole_lines(new_copy_bytes + new_list_bytes);
  rows.capacity = new_capacity;
  const std::size_t bytes = new_capacity * rows.row_bytes;
  rows.block =
      std::unique_ptr<std::byte[], Free>(static_cast<std::byte*>(allocate_huge_block(bytes, kTableLine)), Free(bytes));
  rows.epochs.reset(new std::uint32_t[new_capacity]());
  rows.epoch = epoch;
  rows.generation = generation;
  slots = std::min({slots, capacity, new_capacity});
  if (new_copy_bytes == copy_bytes && new_list_bytes == list_bytes) {
    if (slots > 0) std::memcpy(rows.block.get(), block.get(), slots * row_bytes);
    rows.take_epochs(epochs.get(), slots);
    return rows;
  }
  const std::size_t copied = std::min(new_copy_bytes, copy_bytes), listed = std::min(new_list_bytes, list_bytes);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const auto s = static_cast<HnswSlot>(slot);
    std::memcpy(rows.copy(s), copy(s), copied);
    std::memcpy(rows.list(s), list(s), listed);
  }
  if (copied > 0) rows.take_epochs(epochs.get(), slots);
  return rows;
}

void HnswTable::Rows::take_epochs(const std::uint32_t* from, std::size_t slots) {
  std::copy_n(from, slots, epochs.get());
  fresh_rows = epoch == 0 ? 0 : static_cast<std::size_t>(std::count(from, from + slots, epoch));
}

HnswTable::Rows::Rows(const Rows& other)
    : Rows(other.relaid(other.copy_bytes, other.list_bytes, other.capacity, other.capacity)) {}

void HnswTable::reset(HnswSlot slot, std::uint64_t levels) {
  if (!present(slot)) ++present_;
  levels_[slot] = static_cast<std::uint32_t>(levels);
  counts_[slot] = 0;
  forget_row(slot);
  long_rows_.erase(slot);
  upper_[slot].assign(levels > 0 ? levels - 1 : 0, {});
}

void HnswTable::drop(HnswSlot slot) {
  if (!present(slot)) return;
  --present_;
  levels_[slot] = kGhost;
  counts_[slot] = 0;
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
  if (list.size() < stride_) {
    counts_[slot] = static_cast<std::uint16_t>(list.size());
    std::copy(list.begin(), list.end(), rows_.list(slot));
    long_rows_.erase(slot);
  } else {
    counts_[slot] = kLongRow;
    long_rows_[slot].assign(list.begin(), list.end());
  }
}

void HnswTable::ready_copies() const {
  if (rows_.length == 0 || rows_.copy_bytes != 0) return;
  rows_ = rows_.relaid(rows_.length * sizeof(float), rows_.list_bytes, rows_.capacity, entries_.size());
  // Entries that lent from the store for want of a copy lend afresh, into their rows.
  for (Entry& e : entries_) {
    if (e.data != nullptr && e.size == rows_.length) e.generation = 0;
  }
}

std::span<const HnswSlot> HnswTable::long_row(HnswSlot slot) const { return long_rows_.at(slot); }

void HnswTable::assign_row(HnswSlot slot, std::span<const HnswSlot> list, std::span<const float> distances,
                           std::span<const HnswSlot> marks, std::uint64_t generation) {
  assign(slot, 0, list);
  if (list.size() >= stride_) return;
  if (row_generations_.empty()) {
    row_generations_.resize(entries_.size());
    row_distances_.resize(entries_.size() * stride_);
    row_marks_.resize(entries_.size() * stride_);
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
  bytes +=
      entries_.capacity() * sizeof(Entry) + levels_.capacity() * 4 + counts_.capacity() * 2 + upper_.capacity() * 24;
  bytes += rows_.capacity * (rows_.row_bytes + sizeof(std::uint32_t));
  bytes += row_generations_.capacity() * 8 + row_distances_.capacity() * 4 + row_marks_.capacity() * 4;
  for (const auto& lists : upper_) {
    bytes += lists.capacity() * 24;
    for (const auto& list : lists) bytes += list.capacity() * 4;
  }
  for (const auto& [slot, list] : long_rows_) bytes += 40 + list.capacity() * 4;
  return bytes;
}

}  // namespace varnoke
