// A small per-thread memory of values made from statement texts, keyed by the exact text: the
// oldest entry gives way to a new one.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace varnoke::sql {

template <class Value, std::size_t Slots>
class TextCache {
 public:
  // The value remembered for exactly `text`, or null.
  const Value* find(std::string_view text) const {
    // The texts' hashes lie together, so that a lookup over many slots reads few lines.
    const std::size_t hash = std::hash<std::string_view>()(text);
    for (std::size_t i = 0; i < used_; ++i) {
      if (hashes_[i] == hash && slots_[i].text == text) return &slots_[i].value;
    }
    return nullptr;
  }

  void remember(std::string_view text, Value value) {
    Slot& slot = slots_[next_];
    slot.text.assign(text);
    slot.value = std::move(value);
    hashes_[next_] = std::hash<std::string_view>()(text);
    next_ = (next_ + 1) % Slots;
    if (used_ < Slots) ++used_;
  }

 private:
  struct Slot {
    std::string text;
    Value value;
  };
  std::array<std::size_t, Slots> hashes_{};
  std::array<Slot, Slots> slots_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;  // the slot replaced next, oldest first
};

}  // namespace varnoke::sql
