/*
 * Gives distinct texts consecutive numbers through an open-addressing hash table whose entries
 * point into one shared text buffer.
 */
#include "text/term_table.h"

namespace varnoke {

std::uint32_t TermTable::add(std::string_view text, Key k) {
  // Keeps a quarter of the slots empty, so the probe below always ends: 64 slots take 48 texts,
  // and the 49th doubles them.
  if ((std::size_t{size()} + 1) * 4 > slots_.size() * 3) grow();
  const Slot key = slot_of(text, k, size());
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = k.hash & mask;
  for (;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.term == kNone) break;
    if (holds(slot, key, text)) return slot.term;
  }
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() * 2 + 16);  // push_back cannot fail
  const auto start = static_cast<std::uint32_t>(texts_.size());
  texts_.append(text);
  entries_.push_back(Entry{start, static_cast<std::uint32_t>(text.size())});
  slots_[at] = key;
  return key.term;
}

void TermTable::grow() {
  // Sizes stay powers of two, as masking the hash requires.
  std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2, Slot{0, 0, kNone});
  const std::size_t mask = bigger.size() - 1;
  for (std::uint32_t term = 0; term < size(); ++term) {
    const Key k = key(text(term));
    std::size_t at = k.hash & mask;
    while (bigger[at].term != kNone) at = (at + 1) & mask;
    bigger[at] = slot_of(text(term), k, term);
  }
  slots_.swap(bigger);
}

}  // namespace varnoke
