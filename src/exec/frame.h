// The evaluation frame of one step pipeline, shared by the step arms: the current set, the scan
// collection, what the set is known to hold, and the positions a Collection shortcut answered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"

namespace varnoke {

class Database;
struct Step;

struct EvalFrame {
  EvalFrame(const Database& database, std::span<const Step> pipeline) : db(database), steps(pipeline) {}

  const Database& db;
  std::span<const Step> steps;
  std::vector<NodeId> ids;  // the current set: ordered, duplicates allowed
  // Hash of the most recent Collection step; never cleared.
  std::optional<std::uint64_t> scan_collection;
  // True while every id of the set is a member of the scan collection: only then can that
  // collection's ordered indexes stand in for per-node tests (they list no other node).
  bool members_only = false;
  // True once a step has been evaluated. A step that can produce its own candidates does so only
  // at the start of a pipeline; later, an empty set stays empty.
  bool started = false;

  bool consumed(std::size_t pos) const { return pos < consumed_.size() && consumed_[pos] != 0; }
  void consume(std::size_t pos) {
    if (consumed_.size() < steps.size()) consumed_.resize(steps.size(), 0);
    consumed_[pos] = 1;
  }

 private:
  std::vector<std::uint8_t> consumed_;  // allocated only when a shortcut consumes a step
};

// OFFSET and LIMIT on the set.
inline void skip_ids(std::vector<NodeId>& ids, std::uint64_t count) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, ids.size()));
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
}
inline void take_ids(std::vector<NodeId>& ids, std::uint64_t count) {
  if (count < ids.size()) ids.resize(static_cast<std::size_t>(count));
}

// Keeps, in order and with duplicates, the ids of `ids` that are in `keep`.
inline void retain_in_set(std::vector<NodeId>& ids, const absl::flat_hash_set<NodeId>& keep) {
  std::erase_if(ids, [&](NodeId id) { return !keep.contains(id); });
}

}  // namespace varnoke
