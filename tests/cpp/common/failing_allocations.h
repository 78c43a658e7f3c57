// Allocation failures injected into the test binary: the global operator new counts down and,
// from the chosen allocation on, throws std::bad_alloc until the injection is turned off.
#pragma once

namespace varnoke {

// From allocation `point` on (0: the next one), every allocation fails; negative: none fails.
void fail_allocations_from(long point);

// Whether an allocation failed since the last fail_allocations_from.
bool allocation_failed();

// Threads that start from now on fail from their allocation `point` on; negative: none fails.
void fail_allocations_on_new_threads(long point);

}  // namespace varnoke
