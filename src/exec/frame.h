// The evaluation frame of one step pipeline, shared by the step arms: the current set, the scan
// collection, and the access marks the steps follow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/node_id.h"
#include "core/node_data.h"
#include "exec/access_path.h"

namespace varnoke {

class Database;

struct EvalFrame {
  EvalFrame(const Database& database, std::span<const Step> pipeline, const AccessPlan* access = nullptr)
      : db(database), steps(pipeline), plan(access) {}

  const Database& db;
  std::span<const Step> steps;
  // The marks the steps follow; none: every step takes its own evaluation.
  const AccessPlan* plan;
  std::vector<NodeId> ids;  // the current set: ordered, duplicates allowed
  // Hash of the most recent Collection step; never cleared.
  std::optional<std::uint64_t> scan_collection;
  // True once a step has been evaluated. A step that can produce its own candidates does so only
  // at the start of a pipeline; later, an empty set stays empty.
  bool started = false;
  // The slugs and payload places a step read for the file nodes of the set it produced
  // (`found_for`), one per id, none for the others: they serve the rows while the set is still
  // that one.
  std::vector<NodeId> found_for;
  std::vector<std::optional<NodeSlug>> found_slugs;

  const StepMark& mark(std::size_t pos) const {
    static const StepMark kOwn;
    return plan != nullptr ? plan->mark(pos) : kOwn;
  }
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
template <class Set>
void retain_in_set(std::vector<NodeId>& ids, const Set& keep) {
  std::erase_if(ids, [&](NodeId id) { return !keep.contains(id); });
}

}  // namespace varnoke
