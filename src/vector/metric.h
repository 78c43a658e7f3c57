#pragma once

#include <string_view>

namespace varnoke {

// Distance used to compare vectors in a field's index and in nearest-neighbour scoring; the value is
// the variant's tag. Smaller distances are nearer under every metric.
enum class Metric { Cosine, L2, Dot, L1 };

// The variant's JSON name: "Cosine", "L2", "Dot" or "L1".
constexpr std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "Cosine";
    case Metric::L2: return "L2";
    case Metric::Dot: return "Dot";
    case Metric::L1: return "L1";
  }
  return "Cosine";
}

}  // namespace varnoke
