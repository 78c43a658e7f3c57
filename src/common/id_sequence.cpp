/*
 * Keeps ids in insertion order in a vector and, once the list is long, adds an open-addressing
 * table from each id to its first live slot. An indexed removal marks a hole in a bitmap instead
 * of shifting the ids behind it, and a later squeeze closes the holes. The table stores slot
 * numbers, so whatever moves ids must then rebuild it or drop the index.
 */
#include "common/id_sequence.h"

#include <algorithm>
#include <utility>

namespace varnoke {

namespace {

// A list gains its index when it reaches this many slots, and loses it when a squeeze leaves it
// under half of that; a short list is searched in place.
constexpr std::size_t kIndexFrom = 256;
// Holes are squeezed out once there are at least this many and they outnumber the live ids.
constexpr std::size_t kSqueezeFrom = 32;

// Keeps the top bits of the product: a table of 16 has shift 60, which gives positions 0 to 15.
std::size_t home_of(NodeId id, int shift) { return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift); }

// 2..255 from bits the home position does not use.
std::uint8_t tag_of(NodeId id) { return static_cast<std::uint8_t>(2 + id % 254); }

bool is_hole(const std::vector<std::uint64_t>& holes, std::size_t slot) {
  return (holes[slot / 64] >> (slot % 64) & 1) != 0;
}

}  // namespace

// Borrows the list's own arrays, so a change to the list can leave the range dangling.
IdRange::IdRange(const IdSequence& ids) : slots_(ids.slots_.data()), slot_count_(ids.slots_.size()), size_(ids.size()) {
  if (ids.index_ && ids.index_->hole_count > 0) holes_ = ids.index_->holes.data();
}

IdSequence::IdSequence(std::vector<NodeId> ids) : slots_(std::move(ids)) {
  if (slots_.size() >= kIndexFrom) build_index();
}

IdSequence::~IdSequence() = default;
IdSequence::IdSequence(IdSequence&&) noexcept = default;
IdSequence& IdSequence::operator=(IdSequence&&) noexcept = default;

// Slot numbers, unlike pointers, stay right for the copied slots, so the index is copied without a
// rebuild.
IdSequence::IdSequence(const IdSequence& other)
    : slots_(other.slots_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

IdSequence& IdSequence::operator=(const IdSequence& other) {
  if (this != &other) *this = IdSequence(other);
  return *this;
}

std::size_t IdSequence::size() const { return slots_.size() - (index_ ? index_->hole_count : 0); }

bool IdSequence::contains(NodeId id) const {
  if (index_) return find_entry(id).has_value();
  return std::find(slots_.begin(), slots_.end(), id) != slots_.end();
}

void IdSequence::push_back(NodeId id) {
  const std::size_t slot = slots_.size();
  slots_.push_back(id);
  if (!index_) {
    if (slots_.size() >= kIndexFrom) build_index();
    return;
  }
  // The bitmap exists only after a first hole, and then must cover every slot: with 320 slots it
  // has 5 words, and slot 320 needs a sixth.
  if (!index_->holes.empty() && slot / 64 >= index_->holes.size()) index_->holes.push_back(0);
  // Removed entries still count as used, so at least one entry in eight stays free and every probe
  // comes to an end.
  if ((index_->used + 1) * 8 > index_->table.size() * 7) {
    rebuild_table();  // counts the new slot too
    return;
  }
  index_slot(slot);
}

std::size_t IdSequence::erase(NodeId id) {
  if (!index_) return std::erase(slots_, id);
  const std::optional<std::size_t> entry = find_entry(id);
  if (!entry) return 0;
  const std::size_t first = index_->table[*entry];
  // Marked as removed, not free: a free entry would end the search for ids that were placed beyond
  // it.
  index_->tags[*entry] = kGone;
  std::size_t count = 1;
  mark_hole(first);
  if (index_->repeats > 0) {
    // A repeated id (a restored list may hold one) is looked for in every later slot.
    for (std::size_t slot = first + 1; slot < slots_.size(); ++slot) {
      if (slots_[slot] != id || is_hole(index_->holes, slot)) continue;
      mark_hole(slot);
      ++count;
    }
    index_->repeats -= count - 1;
  }
  // With 256 slots, the 129th hole leaves 127 live ids and sets off the squeeze, which then also
  // drops the index.
  if (index_->hole_count >= kSqueezeFrom && index_->hole_count > size()) squeeze();
  return count;
}

void IdSequence::shrink_to_fit() {
  if (index_ && index_->hole_count > 0) squeeze();
  slots_.shrink_to_fit();
  // Tested again because the squeeze may have dropped the index.
  if (index_) rebuild_table();
}

bool operator==(const IdSequence& a, const IdSequence& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void IdSequence::build_index() {
  index_ = std::make_unique<Index>();
  rebuild_table();
}

void IdSequence::rebuild_table() {
  Index& index = *index_;
  const std::size_t live = size();
  std::size_t capacity = 16;
  int bits = 4;
  // Leaves room for one more id under the seven-eighths limit: 447 live ids fit a table of 512,
  // while 448 take 1024.
  while (capacity * 7 < (live + 1) * 8) {
    capacity *= 2;
    ++bits;
  }
  index.table.assign(capacity, 0);
  index.table.shrink_to_fit();
  index.tags.assign(capacity, kFree);
  index.tags.shrink_to_fit();
  index.shift = 64 - bits;
  index.used = 0;
  index.repeats = 0;
  // Ascending order makes the entry of a repeated id point to its first live slot, which erase
  // relies on when it scans only later ones.
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (index.hole_count == 0 || !is_hole(index.holes, slot)) index_slot(slot);
  }
}

std::optional<std::size_t> IdSequence::find_entry(NodeId id) const {
  const Index& index = *index_;
  const std::size_t mask = index.table.size() - 1;
  const std::uint8_t want = tag_of(id);
  for (std::size_t at = home_of(id, index.shift);; at = (at + 1) & mask) {
    const std::uint8_t tag = index.tags[at];
    if (tag == kFree) return std::nullopt;
    if (tag == want && slots_[index.table[at]] == id) return at;
  }
}

void IdSequence::index_slot(std::size_t slot) {
  Index& index = *index_;
  const NodeId id = slots_[slot];
  const std::size_t mask = index.table.size() - 1;
  const std::uint8_t want = tag_of(id);
  std::optional<std::size_t> reuse;  // the first removed entry on the way
  std::size_t at = home_of(id, index.shift);
  for (;; at = (at + 1) & mask) {
    const std::uint8_t tag = index.tags[at];
    if (tag == kFree) break;
    if (tag == kGone) {
      // The search goes on to a free entry before reusing this one, since the id may still be
      // found further along.
      if (!reuse) reuse = at;
    } else if (tag == want && slots_[index.table[at]] == id) {
      ++index.repeats;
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
}

void IdSequence::mark_hole(std::size_t slot) {
  if (index_->holes.empty()) index_->holes.assign((slots_.size() + 63) / 64, 0);
  index_->holes[slot / 64] |= std::uint64_t{1} << (slot % 64);
  ++index_->hole_count;
}

// Moves the live ids together, in order, and indexes their new slots.
void IdSequence::squeeze() {
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    // Writes never overtake reads, as kept is at most slot.
    if (!is_hole(index_->holes, slot)) slots_[kept++] = slots_[slot];
  }
  slots_.resize(kept);
  if (kept < kIndexFrom / 2) {
    index_.reset();
    return;
  }
  // Cleared before the rebuild, which reads the hole count for its size and would skip slots by
  // the old bitmap.
  index_->holes.clear();
  index_->hole_count = 0;
  rebuild_table();
}

}  // namespace varnoke
