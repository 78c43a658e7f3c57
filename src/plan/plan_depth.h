// How deep a plan may nest before evaluation stops.
#pragma once

namespace varnoke {

// Nesting deeper than this (nested WhereNot steps, nested step lists, expression trees) is not
// evaluated: the stored JSON form cannot hold more than 127 levels, so deeper plans are hostile.
inline constexpr int kMaxPlanDepth = 256;

}  // namespace varnoke
