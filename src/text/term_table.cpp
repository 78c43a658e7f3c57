#include "text/term_table.h"

#include <cstring>

namespace varnoke {
namespace {

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

}  // namespace

std::uint64_t TermTable::hash(std::string_view text) {
  constexpr std::uint64_t kOdd1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kOdd2 = 0xD6E8FEB86659FD93ull;
  std::uint64_t h = kOdd1 ^ text.size();
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word, kOdd2);
  }
  std::uint64_t tail = 0;
  if (left > 0) std::memcpy(&tail, p, left);
  return mix(h ^ tail, kOdd2) * kOdd1;
}

std::uint32_t TermTable::find(std::string_view text, std::uint64_t h) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.term == kNone) return kNone;
    if (slot.tag == tag_of(h) && this->text(slot.term) == text) return slot.term;
  }
}

std::uint32_t TermTable::add(std::string_view text, std::uint64_t h) {
  if ((size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h & mask;
  for (;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.term == kNone) break;
    if (slot.tag == tag_of(h) && this->text(slot.term) == text) return slot.term;
  }
  if (ends_.size() == ends_.capacity()) ends_.reserve(ends_.size() * 2 + 16);  // so push_back cannot fail
  texts_.append(text);
  const std::uint32_t term = size();
  ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
  slots_[at] = Slot{tag_of(h), term};
  return term;
}

void TermTable::grow() {
  std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2, Slot{0, kNone});
  const std::size_t mask = bigger.size() - 1;
  for (std::uint32_t term = 0; term < size(); ++term) {
    const std::uint64_t h = hash(text(term));
    std::size_t at = h & mask;
    while (bigger[at].term != kNone) at = (at + 1) & mask;
    bigger[at] = Slot{tag_of(h), term};
  }
  slots_.swap(bigger);
}

}  // namespace varnoke
