// Allocation failures injected into the test binary: the global operator new counts down and,
// from the chosen allocation on, throws std::bad_alloc until the injection is turned off.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

namespace varnoke {

// From allocation `point` on (0: the next one), every allocation fails; negative: none fails.
void fail_allocations_from(long point);

// Whether an allocation failed since the last fail_allocations_from.
bool allocation_failed();

// Threads that start from now on fail from their allocation `point` on; negative: none fails.
void fail_allocations_on_new_threads(long point);

// Runs `answer` with allocations failing from each point in turn, until a run needs no failure:
// every run must give `expected` or throw std::bad_alloc. Returns how many runs threw.
template <class Answer>
std::size_t runs_failed_by_allocation(const Answer& answer, const std::string& expected) {
  std::size_t failures = 0;
  for (long point = 0;; ++point) {
    fail_allocations_from(point);
    try {
      const std::string got = answer();
      const bool failed = allocation_failed();
      fail_allocations_from(-1);
      EXPECT_EQ(got, expected) << "failure point " << point;
      if (!failed) return failures;
    } catch (const std::bad_alloc&) {
      fail_allocations_from(-1);
      ++failures;
    }
  }
}

}  // namespace varnoke
