// An ordered list of node ids (a collection's members, the ids under one ordered-index key) whose
// appends, removals and membership tests cost O(1) however long the list grows (common/slot_list.h).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/node_id.h"
#include "common/slot_list.h"

namespace varnoke {

using IdRange = SlotRange<NodeId>;
using IdSequence = SlotList<NodeId>;

// A list of ids borrowed from the database (valid until it changes) or built for the caller.
class IdListView {
 public:
  IdListView() = default;
  explicit IdListView(IdRange borrowed) : borrowed_(borrowed), state_(State::Borrowed) {}
  explicit IdListView(std::vector<NodeId> owned) : owned_(std::move(owned)), state_(State::Owned) {}

  explicit operator bool() const { return state_ != State::None; }
  IdRange ids() const { return state_ == State::Owned ? IdRange(owned_) : borrowed_; }

 private:
  enum class State : std::uint8_t { None, Borrowed, Owned };
  std::vector<NodeId> owned_;
  IdRange borrowed_;
  State state_ = State::None;
};

}  // namespace varnoke
