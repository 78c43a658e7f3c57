// The Sort step: orders the current set by stored fields. A single-key sort over members of the
// scan collection walks that field's ordered index when the index order is exactly the sort's order
// (no payload read, stopping at a following LIMIT); otherwise every node's keys (only those members)
// are read and the set is sorted stably: absent values first, then strings bytewise, numbers as
// floats, false before true, every other pair equal; a descending key reverses its comparison. With
// a LIMIT after the sort only the leading rows are kept while reading, where that gives the same rows.
#pragma once

#include <cstddef>

#include "plan/step.h"

namespace varnoke {

struct EvalFrame;

void apply_sort(EvalFrame& frame, std::size_t position, const Step::Sort& sort);

}  // namespace varnoke
