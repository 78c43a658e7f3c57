// Tests on the kind of a step, and the refusal of steps whose arms are not built yet.
#pragma once

#include <variant>

#include "plan/step.h"

namespace varnoke {

template <class... Ts>
bool step_is(const Step& step) {
  return (std::holds_alternative<Ts>(step.v) || ...);
}

inline bool is_spatial_step(const Step& step) {
  return step_is<Step::StDWithin, Step::StContainsPoint, Step::StWithin, Step::StContains, Step::StIntersects,
                 Step::StDistance, Step::StLength, Step::StPerimeter, Step::StArea>(step);
}

// Throws SqlError "{name} step is not supported yet".
[[noreturn]] void throw_unsupported_step(const Step& step);

}  // namespace varnoke
