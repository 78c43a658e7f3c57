/*
 * Turns a step that compares a field with numbers into an interval, and gives nullopt for other
 * steps. A side without a bound becomes an inclusive infinity, so both ends have a value to
 * compare with. The field name is passed by address from the step, so the step has to outlive the
 * interval.
 */
#include "plan/number_interval.h"

#include <cmath>
#include <variant>

#include "plan/step.h"

namespace varnoke {

NumberInterval::NumberInterval(const std::string* field, std::optional<NumberBound> lower,
                               std::optional<NumberBound> upper)
    : field_(field),
      lower_(lower),
      upper_(upper),
      low_(lower ? lower->value.approx : -std::numeric_limits<double>::infinity()),
      high_(upper ? upper->value.approx : std::numeric_limits<double>::infinity()),
      low_inclusive_(!lower || lower->inclusive),
      high_inclusive_(!upper || upper->inclusive) {
  const auto rounded = [](const std::optional<NumberBound>& b) { return b && may_round(b->value.approx); };
  rounded_bound_ = rounded(lower_) || rounded(upper_);
}

bool NumberInterval::has_nan_bound() const {
  // A missing bound does not count as NaN. The constructor takes NaN bounds unchecked, so callers
  // have to ask here.
  return (lower_ && std::isnan(lower_->value.approx)) || (upper_ && std::isnan(upper_->value.approx));
}

std::optional<NumberInterval> number_interval(const Step& step) {
  if (auto* s = std::get_if<Step::WhereGt>(&step.v)) return NumberInterval(&s->field, NumberBound{s->bound, false}, {});
  if (auto* s = std::get_if<Step::WhereGte>(&step.v)) return NumberInterval(&s->field, NumberBound{s->bound, true}, {});
  if (auto* s = std::get_if<Step::WhereLt>(&step.v)) return NumberInterval(&s->field, {}, NumberBound{s->bound, false});
  if (auto* s = std::get_if<Step::WhereLte>(&step.v)) return NumberInterval(&s->field, {}, NumberBound{s->bound, true});
  if (auto* s = std::get_if<Step::WhereBetween>(&step.v)) {
    // Both ends are included, and a low above high is passed on as given.
    return NumberInterval(&s->field, NumberBound{s->low, true}, NumberBound{s->high, true});
  }
  return std::nullopt;
}

}  // namespace varnoke
