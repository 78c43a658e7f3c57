// The step pipelines of recently run query texts that take no parameters, per thread, so that a
// text run again is neither tokenized nor parsed again. A pipeline depends on its text alone: the
// indexes, schemas and data it meets are looked up when it runs. Only texts that parsed into a
// step pipeline are remembered; any other text is parsed (and fails) afresh on every run, and so
// is a text that may call NOW(), whose value is taken while parsing.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "plan/step.h"

namespace varnoke::sql {

// Longer texts are rare as repeated queries; they are parsed as usual and never remembered.
inline constexpr std::size_t kMaxCachedQueryText = 4096;

// The pipeline remembered for exactly `text`, or null. Shared, so that a pipeline still running
// outlives its eviction.
std::shared_ptr<const StepList> find_query_steps(std::string_view text);
void remember_query_steps(std::string_view text, std::shared_ptr<const StepList> steps);

}  // namespace varnoke::sql
