// A small per-thread memory of values made from statement texts, keyed by the exact text: the
// oldest entry gives way to a new one.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace varnoke::sql {

template <class Value, std::size_t Slots>
class TextCache {
  static_assert(Slots > 0 && Slots < 0xFFFF);

 public:
  // The value remembered for exactly `text`, or null.
  const Value* find(std::string_view text) const {
    // The slots are found through a table of their hashes' places, so that a lookup reads a line
    // or two of it instead of every slot's hash.
    const std::size_t hash = std::hash<std::string_view>()(text);
    for (std::size_t at = hash & kMask;; at = (at + 1) & kMask) {
      const std::uint16_t entry = index_[at];
      if (entry == 0) return nullptr;
      const Slot& slot = slots_[entry - 1];
      if (slot.hash == hash && slot.text == text) return &slot.value;
    }
  }

  void remember(std::string_view text, Value value) {
    Slot& slot = slots_[next_];
    if (used_ == Slots) forget(next_);
    slot.text.assign(text);
    slot.value = std::move(value);
    slot.hash = std::hash<std::string_view>()(text);
    std::size_t at = slot.hash & kMask;
    while (index_[at] != 0) at = (at + 1) & kMask;
    index_[at] = static_cast<std::uint16_t>(next_ + 1);
    next_ = (next_ + 1) % Slots;
    if (used_ < Slots) ++used_;
  }

 private:
  // Open addressing, at most half full; 0 marks a free place, else the slot's number + 1.
  static constexpr std::size_t kPlaces = std::bit_ceil(2 * Slots);
  static constexpr std::size_t kMask = kPlaces - 1;

  struct Slot {
    std::string text;
    Value value;
    std::size_t hash = 0;
  };

  // Takes slot `s` out of the table (when it is there: a remember that threw may have left it
  // out), moving back the entries after it that its place kept from theirs.
  void forget(std::size_t s) {
    std::size_t hole = slots_[s].hash & kMask;
    while (index_[hole] != s + 1) {
      if (index_[hole] == 0) return;
      hole = (hole + 1) & kMask;
    }
    index_[hole] = 0;
    for (std::size_t at = (hole + 1) & kMask; index_[at] != 0; at = (at + 1) & kMask) {
      const std::size_t home = slots_[index_[at] - 1].hash & kMask;
      // An entry stays where its probe from home passes no hole: home lies in (hole, at].
      const bool stays = hole < at ? hole < home && home <= at : hole < home || home <= at;
      if (stays) continue;
      index_[hole] = index_[at];
      index_[at] = 0;
      hole = at;
    }
  }

  std::array<std::uint16_t, kPlaces> index_{};
  std::array<Slot, Slots> slots_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;  // the slot replaced next, oldest first
};

}  // namespace varnoke::sql
