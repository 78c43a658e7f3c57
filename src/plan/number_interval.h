// The numeric range steps (WhereGt, WhereGte, WhereLt, WhereLte, WhereBetween) read as one interval
// of the number line, for the per-node tests and the index probes alike. Bounds are exact numbers:
// an integer bound compares with integers exactly (common/exact_number.h).
#pragma once

#include <limits>
#include <optional>
#include <string>

#include "common/exact_number.h"

namespace varnoke {

struct Step;

struct NumberBound {
  ExactNumber value;
  bool inclusive;
};

// A side without a bound is open; a NaN bound admits no number.
class NumberInterval {
 public:
  NumberInterval(const std::string* field, std::optional<NumberBound> lower, std::optional<NumberBound> upper);

  const std::string* field() const { return field_; }  // the step's field, borrowed from the step
  const std::optional<NumberBound>& lower() const { return lower_; }
  const std::optional<NumberBound>& upper() const { return upper_; }

  // Whether the number lies within the interval.
  bool holds(const ExactNumber& x) const {
    return (!lower_ || admits(compare_numbers(x, lower_->value), lower_->inclusive, true)) &&
           (!upper_ || admits(compare_numbers(x, upper_->value), upper_->inclusive, false));
  }
  // holds() for a number known by its double `x` alone, which is exact unless ties(x).
  bool holds(double x) const {
    return (low_inclusive_ ? x >= low_ : x > low_) && (high_inclusive_ ? x <= high_ : x < high_);
  }
  // Whether the double `x` is that of a bound of 2^53 or more in size, which it may lie on either
  // side of: only the number's exact value tells.
  bool ties(double x) const { return rounded_bound_ && (x == low_ || x == high_); }
  // True when a bound is NaN, so that no number holds.
  bool has_nan_bound() const;

 private:
  static bool admits(std::partial_ordering order, bool inclusive, bool lower) {
    return lower ? (inclusive ? order >= 0 : order > 0) : (inclusive ? order <= 0 : order < 0);
  }

  const std::string* field_;
  std::optional<NumberBound> lower_;
  std::optional<NumberBound> upper_;
  // The bounds' doubles, an open side infinite and inclusive: the test of a double reads only these.
  double low_;
  double high_;
  bool low_inclusive_;
  bool high_inclusive_;
  bool rounded_bound_ = false;  // a bound's double stands for several numbers
};

// The interval of a range step; none for a step of another kind.
std::optional<NumberInterval> number_interval(const Step& step);

}  // namespace varnoke
