// The numeric range steps (WhereGt, WhereGte, WhereLt, WhereLte, WhereBetween) read as one interval
// of the number line, for the per-node tests and the index probes alike.
#pragma once

#include <optional>
#include <string>

namespace varnoke {

struct Step;

struct NumberBound {
  double value;
  bool inclusive;
};

// A side without a bound is open; a NaN bound admits no number.
struct NumberInterval {
  const std::string* field = nullptr;  // the step's field, borrowed from the step
  std::optional<NumberBound> lower;
  std::optional<NumberBound> upper;

  bool holds(double x) const {
    return (!lower || (lower->inclusive ? x >= lower->value : x > lower->value)) &&
           (!upper || (upper->inclusive ? x <= upper->value : x < upper->value));
  }
  // True when a bound is NaN, so that no number holds.
  bool has_nan_bound() const;
};

// The interval of a range step; none for a step of another kind.
std::optional<NumberInterval> number_interval(const Step& step);

}  // namespace varnoke
