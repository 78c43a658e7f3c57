// The Sort step: orders the current set by stored fields in the value order (plan/value_order.h),
// stably; a descending key reverses the whole order. A single-key sort over members of the scan
// collection walks that field's ordered index in that order (exec/index_order.h), stopping at a
// following LIMIT where it can, unless the set is much smaller than the entries the walk would
// pass (SortWalk: the plan weighs all but the set's size); otherwise every node's keys (only those
// members) are read and the set is sorted. With a LIMIT after the sort only the leading rows are
// kept while reading.
#pragma once

#include <cstddef>

#include "plan/step.h"

namespace varnoke {

struct EvalFrame;

void apply_sort(EvalFrame& frame, std::size_t position, const Step::Sort& sort);

}  // namespace varnoke
