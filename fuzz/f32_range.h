// Whether numbers fit a 32-bit float. The plan writer puts null for a vector element that became
// infinite when narrowed, and the reader refuses that null by design, so the plan target's
// round-trip check excuses inputs holding such numbers.
#pragma once

#include <cfloat>
#include <cmath>

#include "common/json_value.h"

namespace varnoke::fuzz {

inline bool within_f32(double x) { return std::isfinite(x) && std::fabs(x) <= FLT_MAX; }

inline bool all_within_f32(const json::Value& value) {
  if (value.is_number()) return within_f32(value.as_f64());
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) {
      if (!all_within_f32(item)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      if (!all_within_f32(member.value)) return false;
    }
  }
  return true;
}

}  // namespace varnoke::fuzz
