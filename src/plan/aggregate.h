// Aggregate columns: the functions they name, their decoded form, and the accumulator of one column
// (over a whole result or one group) with its final value. The executor creates and feeds the
// accumulator; finish_aggregate reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "common/json_value.h"

namespace varnoke {

// COUNT DISTINCT is spelled COUNTD in column names; any other name is Other and aggregates to null.
enum class AggregateFunction : std::uint8_t { Count, CountDistinct, Sum, Avg, Min, Max, Other };

// The function an upper-cased name gives ("COUNT", "COUNTD", "SUM", "AVG", "MIN", "MAX").
AggregateFunction aggregate_function(std::string_view upper);

// An aggregate column ("__AGG__" FN ["__" field]) decoded: the function (named in any case), the
// field ("*" when the name gives none) and the name without an alias prefix, under which HAVING
// reads the column's value.
struct AggregateColumn {
  AggregateFunction function = AggregateFunction::Other;
  std::string field;
  std::string text;

  bool count_star() const { return function == AggregateFunction::Count && field == "*"; }
};

struct AggState {
  std::optional<double> min;  // smallest number fed; absent until the first
  std::optional<double> max;
  AggregateFunction function = AggregateFunction::Other;
  std::string field;         // "*" for COUNT(*)
  std::uint64_t rows = 0;    // rows fed
  double sum = 0.0;          // sum of the numbers fed
  std::uint64_t values = 0;  // numbers fed
  // COUNTD only: the compact JSON texts of the non-null values fed.
  std::optional<absl::flat_hash_set<std::string>> distinct;
};

// COUNT: rows for "*", else values; COUNTD: distinct texts; SUM: the sum; AVG: sum / values; MIN, MAX;
// Other null. Counts are integers; a missing or non-finite float is null.
json::Value finish_aggregate(const AggState& state);

}  // namespace varnoke
