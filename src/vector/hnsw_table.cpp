// The dense node table of an HNSW graph.
#include "vector/hnsw_table.h"

#include <algorithm>

#include "common/safe_hash.h"

namespace varnoke {

namespace {
// Rows wider than this would waste more than they save; longer lists move out of their row.
constexpr std::uint64_t kMaxRowWidth = 255;

// Room for `count` more elements, grown as push_back() and resize() grow a vector.
template <class V>
void room_for_more(V& v, std::size_t count) {
  // Grows to at least double the present size, so adding one element at a time does not copy the
  // vector on each call. With 100 elements in a full vector, room for 1 more reserves 200; with 10
  // elements, room for 50 more reserves 60.
  if (v.capacity() - v.size() < count) v.reserve(v.size() + std::max(v.size(), count));
}
}  // namespace

// Works only while the table has no entries, since the stride fixes where each slot's row and memo
// lie. The stride is one more than the widest list a row holds: width 32 gives 33, and width 300
// is cut to 255 and gives 256.
void HnswTable::set_row_width(std::uint64_t width) {
  if (!entries_.empty()) return;
  stride_ = std::min(width, kMaxRowWidth) + 1;
  // Rows reserved already take the new width.
  if (rows_.capacity > 0) grow_rows(rows_.capacity);
}

void HnswTable::reserve(std::size_t slots) {
  reserve_whole(slots_, slots);
  entries_.reserve(slots);
  levels_.reserve(slots);
  counts_.reserve(slots);
  upper_.reserve(slots);
  if (slots > rows_.capacity) grow_rows(slots);
}

HnswSlot HnswTable::add_slot(NodeId id) {
  // Growth comes first, so an allocation that throws leaves the parallel arrays at equal lengths
  // and the id map without the new id.
  make_room_for_slot();
  Replaced* note = nullptr;
  if (recording_) {
    note = &next_note();
    note->kind = Replaced::Kind::AddedSlot;
  }
  // Nothing below allocates.
  const auto slot = static_cast<HnswSlot>(entries_.size());
  slots_.try_emplace(id, slot);
  entries_.push_back(Entry{id});
  // The slot starts as a ghost: it has an id and a number but is not counted in present_ until
  // reset() gives it levels.
  levels_.push_back(kGhost);
  counts_.push_back(0);
  // The memo arrays exist only once assign_row() has been used. Generation 0 says that the new
  // slot holds no memo, whatever its distances and marks contain.
  if (!row_generations_.empty()) {
    row_distances_.resize(entries_.size() * stride_);
    row_marks_.resize(entries_.size() * stride_);
    row_generations_.push_back(0);
  }
  upper_.emplace_back();
  if (note != nullptr) {
    note->slot = slot;
    note_made();
  }
  return slot;
}

void HnswTable::make_room_for_slot() {
  room_for_one(slots_);
  room_for_more(entries_, 1);
  room_for_more(levels_, 1);
  room_for_more(counts_, 1);
  room_for_more(upper_, 1);
  // Rows double from a floor of 16 (16, 32, 64), so the whole block is seldom laid out again. The
  // block may move, so spans into level 0 rows do not outlive an added slot.
  if (entries_.size() + 1 > rows_.capacity) grow_rows(std::max<std::size_t>(2 * rows_.capacity, 16));
  if (!row_generations_.empty()) {
    room_for_more(row_distances_, stride_);
    room_for_more(row_marks_, stride_);
    room_for_more(row_generations_, 1);
  }
}

// Lays the rows out again for the current stride, which is how set_row_width() changes the width
// of rows already reserved. Only the rows of existing entries are carried over.
void HnswTable::grow_rows(std::size_t slots) {
  const std::size_t list_bytes = (stride_ - 1) * sizeof(HnswSlot);
  rows_ = rows_.relaid(rows_.copy_bytes, list_bytes, slots, entries_.size());
}

namespace {
std::size_t whole_lines(std::size_t bytes) { return (bytes + kTableLine - 1) / kTableLine * kTableLine; }
}  // namespace

// Builds a second set of rows and leaves this one untouched, so a caller that assigns the result
// over rows_ still has the old rows if an allocation throws.
HnswTable::Rows HnswTable::Rows::relaid(std::size_t new_copy_bytes, std::size_t new_list_bytes,
                                        std::size_t new_capacity, std::size_t slots) const {
  Rows rows;
  rows.length = length;
  rows.copy_bytes = new_copy_bytes;
  rows.list_bytes = new_list_bytes;
  // Rows that carry a vector copy are padded to whole lines; rows with lists alone are packed back
  // to back.
  rows.row_bytes = new_copy_bytes == 0 ? new_list_bytes : whole_lines(new_copy_bytes + new_list_bytes);
  rows.capacity = new_capacity;
  const std::size_t bytes = new_capacity * rows.row_bytes;
  rows.block =
      std::unique_ptr<std::byte[], Free>(static_cast<std::byte*>(allocate_huge_block(bytes, kTableLine)), Free(bytes));
  rows.epochs.reset(new std::uint32_t[new_capacity]());
  rows.epoch = epoch;
  rows.generation = generation;
  slots = std::min({slots, capacity, new_capacity});
  // With an unchanged layout every row keeps its offset, so one block copy does. The test for zero
  // slots keeps memcpy away from the null block of empty rows.
  if (new_copy_bytes == copy_bytes && new_list_bytes == list_bytes) {
    if (slots > 0) std::memcpy(rows.block.get(), block.get(), slots * row_bytes);
    rows.take_epochs(epochs.get(), slots);
    return rows;
  }
  // The offsets differ, so each row is copied in its two parts, each cut to the smaller of the old
  // and new sizes.
  const std::size_t copied = std::min(new_copy_bytes, copy_bytes), listed = std::min(new_list_bytes, list_bytes);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const auto s = static_cast<HnswSlot>(slot);
    std::memcpy(rows.copy(s), copy(s), copied);
    std::memcpy(rows.list(s), list(s), listed);
  }
  // Epochs travel only with vector copies. When copies are introduced, nothing was copied, so the
  // epochs stay zero and no row passes for holding one.
  if (copied > 0) rows.take_epochs(epochs.get(), slots);
  return rows;
}

void HnswTable::Rows::take_epochs(const std::uint32_t* from, std::size_t slots) {
  std::copy_n(from, slots, epochs.get());
  fresh_rows = epoch == 0 ? 0 : static_cast<std::size_t>(std::count(from, from + slots, epoch));
}

HnswTable::Rows::Rows(const Rows& other)
    : Rows(other.relaid(other.copy_bytes, other.list_bytes, other.capacity, other.capacity)) {}

// Makes the slot present with `levels` empty lists, replacing what it had. Level 0 lives in the
// row and level n in upper_[slot][n - 1], so 3 levels need 2 upper lists.
void HnswTable::reset(HnswSlot slot, std::uint64_t levels) {
  std::vector<std::vector<HnswSlot>> upper(levels > 0 ? levels - 1 : 0);
  Replaced* note = nullptr;
  if (recording_) {
    note = &next_note();
    note->kind = Replaced::Kind::Lists;
    note->slot = slot;
    note->levels = levels_[slot];
    note_row(*note, slot);
  }
  // Nothing below allocates.
  if (!present(slot)) ++present_;
  levels_[slot] = static_cast<std::uint32_t>(levels);
  counts_[slot] = 0;
  forget_row(slot);
  // A recorded long row stays in its map until the record ends (a restore puts nothing back in).
  if (note == nullptr) long_rows_.erase(slot);
  upper_[slot].swap(upper);
  if (note != nullptr) {
    // After the first swap `upper` holds the old lists; they move into the note, or are freed on
    // return when nothing is recorded.
    note->upper.swap(upper);
    note_made();
  }
}

// The id and slot number stay in place as a ghost, so the numbers of other slots do not shift.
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
    assign_upper(slot, level, list);
  } else {
    assign_level0(slot, list);
  }
}

void HnswTable::assign_upper(HnswSlot slot, std::uint64_t level, std::span<const HnswSlot> list) {
  std::vector<HnswSlot>& held = upper_[slot][level - 1];
  if (!recording_) {
    held.assign(list.begin(), list.end());
    return;
  }
  // The new list is copied before anything is noted or swapped, so a failed allocation leaves the
  // held list as it was.
  std::vector<HnswSlot> fresh(list.begin(), list.end());
  Replaced& note = next_note();
  note.kind = Replaced::Kind::List;
  note.slot = slot;
  note.level = level;
  note.list.swap(held);
  held.swap(fresh);
  note_made();
}

void HnswTable::assign_level0(HnswSlot slot, std::span<const HnswSlot> list) {
  // A row holds stride_ - 1 ids. With stride 33, a list of 32 stays in the row and one of 33 goes
  // to long_rows_, with kLongRow as its count.
  const bool long_list = list.size() >= stride_;
  std::vector<HnswSlot> fresh;
  if (long_list) {
    fresh.assign(list.begin(), list.end());
    room_for_one(long_rows_);
  }
  Replaced* note = nullptr;
  if (recording_) {
    note = &next_note();
    note->kind = Replaced::Kind::List;
    note->slot = slot;
    note->level = 0;
    note_row(*note, slot);
  }
  // Nothing below allocates.
  forget_row(slot);
  if (!long_list) {
    counts_[slot] = static_cast<std::uint16_t>(list.size());
    std::copy(list.begin(), list.end(), rows_.list(slot));
    if (note == nullptr) long_rows_.erase(slot);
  } else {
    counts_[slot] = kLongRow;
    std::vector<HnswSlot>& held = long_rows_[slot];
    // If the slot had no long row, the lookup above has just made an empty one; had_long_row,
    // noted earlier, tells restore_row() to erase it.
    if (note != nullptr) note->long_row.swap(held);
    held.swap(fresh);
  }
  if (note != nullptr) note_made();
}

// Notes are reused from one record to the next, so their vectors keep their capacity. This does
// not advance notes_, so a note whose filling throws is not replayed.
HnswTable::Replaced& HnswTable::next_note() {
  if (notes_ == replaced_.size()) replaced_.emplace_back();
  Replaced& note = replaced_[notes_];
  note.had_long_row = false;
  note.row_generation = 0;
  note.list.clear();
  note.upper.clear();
  note.long_row.clear();
  return note;
}

void HnswTable::note_row(Replaced& note, HnswSlot slot) const {
  note.count = counts_[slot];
  note.had_long_row = long_rows_.contains(slot);
  // A long row's ids are not copied here: the list either stays in long_rows_ or is swapped into
  // the note by assign_level0().
  const std::span<const HnswSlot> row = note.count == kLongRow ? std::span<const HnswSlot>() : list(slot, 0);
  note.list.assign(row.begin(), row.end());
  note.row_generation = row_generation(slot);
  if (note.row_generation != 0) {
    const std::span<const float> distances = row_distances(slot);
    const std::span<const HnswSlot> marks = row_marks(slot);
    note.distances.assign(distances.begin(), distances.end());
    note.marks.assign(marks.begin(), marks.end());
  }
}

// Puts level 0 back as note_row() saw it. The memo returns after forget_row(), with its generation
// last.
void HnswTable::restore_row(Replaced& note) {
  const HnswSlot slot = note.slot;
  counts_[slot] = note.count;
  if (note.count != kLongRow) std::copy(note.list.begin(), note.list.end(), rows_.list(slot));
  forget_row(slot);
  if (note.row_generation != 0) {
    const std::size_t at = std::size_t{slot} * stride_;
    std::copy(note.distances.begin(), note.distances.end(), row_distances_.begin() + at);
    std::copy(note.marks.begin(), note.marks.end(), row_marks_.begin() + at);
    row_generations_[slot] = note.row_generation;
  }
  // A long row the change replaced gets its list back; one the change made goes (erasing frees).
  auto held = long_rows_.find(slot);
  if (held == long_rows_.end()) return;
  // An empty long_row with had_long_row set means the change left the map's list alone, as when a
  // short list replaced a long one, so it is already right.
  if (!note.long_row.empty() || note.had_long_row) {
    if (!note.long_row.empty()) held->second.swap(note.long_row);
  } else {
    long_rows_.erase(held);
  }
}

void HnswTable::take_back_changes() {
  recording_ = false;
  // Newest first, because several notes may concern one slot. If its list went from A to B to C,
  // the notes hold A then B, and undoing B before A ends at A.
  for (std::size_t i = notes_; i-- > 0;) {
    Replaced& note = replaced_[i];
    const HnswSlot slot = note.slot;
    switch (note.kind) {
      case Replaced::Kind::AddedSlot:
        // The last slot (slots are added in turn and taken back in reverse).
        rows_.mark_stale(slot);
        // The id is read from the entry, so the map entry goes before the entry is popped.
        slots_.erase(entries_[slot].id);
        entries_.pop_back();
        levels_.pop_back();
        counts_.pop_back();
        upper_.pop_back();
        if (!row_generations_.empty()) {
          row_generations_.resize(entries_.size());
          row_distances_.resize(entries_.size() * stride_);
          row_marks_.resize(entries_.size() * stride_);
        }
        break;
      case Replaced::Kind::Lists:
        // Both tests compare the present state with the noted one, so they run before levels_ is
        // overwritten. A ghost that reset() made present is taken off the count again.
        if (present(slot) && note.levels == kGhost) --present_;
        if (!present(slot) && note.levels != kGhost) ++present_;
        levels_[slot] = note.levels;
        upper_[slot].swap(note.upper);
        restore_row(note);
        break;
      case Replaced::Kind::List:
        if (note.level > 0) {
          upper_[slot][note.level - 1].swap(note.list);
        } else {
          restore_row(note);
        }
        break;
    }
  }
  notes_ = 0;
}

void HnswTable::keep_changes() {
  recording_ = false;
  // Long rows left unused by a recorded change go now.
  for (std::size_t i = 0; i < notes_; ++i) {
    const Replaced& note = replaced_[i];
    if (note.kind != Replaced::Kind::AddedSlot && counts_[note.slot] != kLongRow) long_rows_.erase(note.slot);
  }
  notes_ = 0;
}

// Adds room for vector copies to the rows the first time it is called with a known length; later
// calls return at once. Though const, it replaces the block, so spans into rows taken before it
// are no longer valid.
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
  // Assigning comes first because it forgets the slot's old memo. A list too long for the row gets
  // no memo.
  assign(slot, 0, list);
  if (list.size() >= stride_) return;
  if (row_generations_.empty()) {
    // The generations last: a memo counts as held only once every array has its room.
    row_distances_.resize(entries_.size() * stride_);
    row_marks_.resize(entries_.size() * stride_);
    row_generations_.resize(entries_.size());
  }
  // Widened before multiplying, so the product is computed in std::size_t. Slot 5 with stride 33
  // starts at element 165.
  const std::size_t at = std::size_t{slot} * stride_;
  std::copy(distances.begin(), distances.end(), row_distances_.begin() + at);
  std::copy(marks.begin(), marks.end(), row_marks_.begin() + at);
  row_generations_[slot] = generation;
}

// Removes each occurrence of `target` and keeps the order of the rest. Levels without it are
// skipped, so they keep their memo and add no note.
void HnswTable::erase_from(HnswSlot slot, HnswSlot target) {
  std::vector<HnswSlot> kept;
  for (std::uint64_t level = 0; level < levels(slot); ++level) {
    const std::span<const HnswSlot> list = this->list(slot, level);
    if (std::find(list.begin(), list.end(), target) == list.end()) continue;
    kept.clear();
    for (HnswSlot s : list) {
      // The ids are gathered in a separate vector because `list` views the storage that assign()
      // is about to overwrite.
      if (s != target) kept.push_back(s);
    }
    assign(slot, level, kept);
  }
}

std::uint64_t HnswTable::memory_bytes() const {
  // Entries the id map takes before it grows (its load factor is 7/8).
  const std::uint64_t map_slots = slots_.capacity();
  // For 1024 map slots this counts 1024 - 128 = 896 entries of 12 bytes, or 10752 bytes. The sums
  // below likewise go by capacity, not by elements in use.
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
