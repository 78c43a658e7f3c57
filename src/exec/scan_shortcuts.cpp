/*
 * Tries a fixed sequence of index lookups on the steps after a Collection step; the first to
 * answer supplies the frame's ids and marks the steps it covered as consumed, and the rest are not
 * tried.
 */
#include "exec/scan_shortcuts.h"

#include <span>
#include <utility>

#include "core/index_probes.h"
#include "exec/frame.h"
#include "exec/spatial_steps.h"
#include "plan/step.h"

namespace varnoke {

bool answer_collection_shortcut(EvalFrame& f, std::size_t position, std::uint64_t collection) {
  // Lookups number steps from the one after the Collection step, so `base` turns them into
  // pipeline positions: with position 0, sort_step 1 is consumed as step 2.
  const std::size_t base = position + 1;
  const std::span<const Step> following = f.steps.subspan(base);
  if (following.empty()) return false;
  if (auto answer = nearest_first_candidates(f.db, collection, following)) {
    f.ids = std::move(answer->ids);
    f.consume(base + answer->sort_step);
    f.consume(base + answer->take_step);
    return true;
  }
  if (auto answer = lone_containing_member(f.db, collection, following)) {
    f.ids = std::move(*answer);
    f.consume(base);
    return true;
  }
  if (auto answer = indexed_where_candidates(f.db, collection, following)) {
    f.ids = std::move(answer->ids);
    for (std::size_t step : answer->steps) f.consume(base + step);
    return true;
  }
  if (auto answer = index_scan_candidates(f.db, collection, following)) {
    f.ids = std::move(answer->ids);
    f.consume(base + answer->first_step);
    if (answer->second_step) f.consume(base + *answer->second_step);
    return true;
  }
  // Consumes the sort alone, since the ids already come in its order; other steps remain to be
  // run.
  if (auto answer = ordered_index_in_order_ids(f.db, collection, following)) {
    f.ids = std::move(answer->ids);
    f.consume(base + answer->sort_step);
    return true;
  }
  // Neither the ids nor the consumed steps were changed here.
  return false;
}

}  // namespace varnoke
