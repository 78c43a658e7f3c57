#include "core/number_columns.h"

#include <algorithm>
#include <bit>

namespace varnoke {

const double* NodeNumberMap::find(NodeId id) const {
  if (id == kEmpty) return has_zero_ ? &zero_number_ : nullptr;
  if (slots_.empty()) return nullptr;
  for (std::size_t i = home(id);; i = next(i)) {
    const Slot& s = slots_[i];
    if (s.id == id) return &s.number;
    if (s.id == kEmpty) return nullptr;
  }
}

bool NodeNumberMap::insert(NodeId id, double number) {
  if (id == kEmpty) {
    if (has_zero_) return false;
    has_zero_ = true;
    zero_number_ = number;
    ++size_;
    return true;
  }
  reserve(size_ + 1);
  std::size_t i = home(id);
  for (; slots_[i].id != kEmpty; i = next(i)) {
    if (slots_[i].id == id) return false;
  }
  slots_[i] = Slot{id, number};
  ++size_;
  return true;
}

bool NodeNumberMap::erase(NodeId id) {
  if (id == kEmpty) {
    if (!has_zero_) return false;
    has_zero_ = false;
    --size_;
    return true;
  }
  if (slots_.empty()) return false;
  std::size_t hole = home(id);
  for (; slots_[hole].id != id; hole = next(hole)) {
    if (slots_[hole].id == kEmpty) return false;
  }
  // Backward-shift deletion: move up every later entry of the run whose home does not lie
  // strictly between the hole and the entry, so no lookup meets an empty slot before its id.
  for (std::size_t i = next(hole); slots_[i].id != kEmpty; i = next(i)) {
    const std::size_t h = home(slots_[i].id);
    const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole] = Slot{};
  --size_;
  return true;
}

void NodeNumberMap::reserve(std::size_t count) {
  std::size_t capacity = std::max<std::size_t>(slots_.size(), 16);
  while (count * 10 > capacity * 7) capacity *= 2;
  if (capacity != slots_.size()) grow_to(capacity);
}

// The new slots are filled before they replace the old ones, so a failed allocation leaves the map
// as it was.
void NodeNumberMap::grow_to(std::size_t capacity) {
  std::vector<Slot> grown(capacity);
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const Slot& s : slots_) {
    if (s.id == kEmpty) continue;
    std::size_t i = home_at(s.id, shift);
    while (grown[i].id != kEmpty) i = (i + 1) & (capacity - 1);
    grown[i] = s;
  }
  slots_.swap(grown);
  shift_ = shift;
}

NumberColumns::Column& NumberColumns::column(std::string_view field) {
  for (Named& c : columns_) {
    if (c.field == field) {
      c.last_use = ++clock_;
      return *c.numbers;
    }
  }
  if (columns_.size() >= kMaxColumns) {
    const auto oldest = std::min_element(columns_.begin(), columns_.end(),
                                         [](const Named& a, const Named& b) { return a.last_use < b.last_use; });
    entries_ -= oldest->numbers->size();
    columns_.erase(oldest);
  }
  columns_.push_back(Named{std::string(field), std::make_unique<Column>(), ++clock_});
  return *columns_.back().numbers;
}

}  // namespace varnoke
