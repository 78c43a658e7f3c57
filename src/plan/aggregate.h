// The accumulator of one aggregate column (over a whole result or one group) and its final value.
// The executor creates and feeds it; finish_aggregate reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "common/json_value.h"

namespace varnoke {

struct AggState {
  std::optional<double> min;  // smallest number fed; absent until the first
  std::optional<double> max;
  std::string function;  // upper-cased: SUM, AVG, MIN, MAX, COUNT, COUNTD or anything else
  std::string field;     // "*" for COUNT(*)
  std::uint64_t rows = 0;    // rows fed
  double sum = 0.0;          // sum of the numbers fed
  std::uint64_t values = 0;  // numbers fed
  // COUNTD only: the compact JSON texts of the non-null values fed.
  std::optional<absl::flat_hash_set<std::string>> distinct;
};

// COUNT: rows for "*", else values; COUNTD: distinct texts; SUM: the sum; AVG: sum / values; MIN, MAX;
// anything else null. Counts are integers; a missing or non-finite float is null.
json::Value finish_aggregate(const AggState& state);

}  // namespace varnoke
