#include "plan/number_interval.h"

#include <cmath>
#include <variant>

#include "plan/step.h"

namespace varnoke {

bool NumberInterval::has_nan_bound() const {
  return (lower && std::isnan(lower->value)) || (upper && std::isnan(upper->value));
}

std::optional<NumberInterval> number_interval(const Step& step) {
  if (auto* s = std::get_if<Step::WhereGt>(&step.v)) return NumberInterval{&s->field, NumberBound{s->bound, false}, {}};
  if (auto* s = std::get_if<Step::WhereGte>(&step.v)) return NumberInterval{&s->field, NumberBound{s->bound, true}, {}};
  if (auto* s = std::get_if<Step::WhereLt>(&step.v)) return NumberInterval{&s->field, {}, NumberBound{s->bound, false}};
  if (auto* s = std::get_if<Step::WhereLte>(&step.v)) return NumberInterval{&s->field, {}, NumberBound{s->bound, true}};
  if (auto* s = std::get_if<Step::WhereBetween>(&step.v)) {
    return NumberInterval{&s->field, NumberBound{s->low, true}, NumberBound{s->high, true}};
  }
  return std::nullopt;
}

}  // namespace varnoke
