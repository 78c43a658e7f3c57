// Aggregate columns: the functions they name, their decoded form, and the accumulator of one column
// (over a whole result or one group) with its final value. The executor creates and feeds the
// accumulator; finish_aggregate reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "common/exact_number.h"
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
  bool min_or_max() const { return function == AggregateFunction::Min || function == AggregateFunction::Max; }
};

struct AggState {
  // MIN, MAX: the smallest or largest number fed, as written (an integer stays one), by exact
  // value; of numbers equal in value the one end_passes prefers, whatever the order they come in.
  // Absent until the first number.
  std::optional<ExactNumber> min;
  std::optional<ExactNumber> max;
  AggregateFunction function = AggregateFunction::Other;
  std::string field;         // "*" for COUNT(*)
  std::uint64_t rows = 0;    // rows fed
  double sum = 0.0;          // sum of the numbers fed
  std::uint64_t values = 0;  // numbers fed
  // COUNTD only: the compact JSON texts of the non-null values fed.
  std::optional<absl::flat_hash_set<std::string>> distinct;
};

// Whether `n` takes the place of the minimum (or, `max`, the maximum) `end`: it is below (above)
// it, or equal in value and written the preferred way: an integer rather than a float (1, not
// 1.0), and of the two float zeros -0.0 for the minimum and 0.0 for the maximum.
bool end_passes(const ExactNumber& n, const ExactNumber& end, bool max);

// Feeds one number: counts it, adds its double to the sum and keeps it where it passes the
// minimum or the maximum.
void feed_agg_number(AggState& state, const ExactNumber& value);
// The same for a number known by its double `x`; exact() gives the number itself, asked only when
// it may pass the minimum or the maximum.
template <class Exact>
void feed_agg_double(AggState& state, double x, Exact&& exact) {
  state.values += 1;
  state.sum += x;
  const bool max = state.function == AggregateFunction::Max;
  if (!max && state.function != AggregateFunction::Min) return;
  std::optional<ExactNumber>& end = max ? state.max : state.min;
  // A smaller double is a smaller number; an equal one may be another beyond 2^53, and below that
  // the same number written as an integer where the end is a float.
  const bool may_pass =
      !end || (max ? x > end->approx : x < end->approx) || (x == end->approx && (may_round(x) || !end->is_integer()));
  if (!may_pass) return;
  const ExactNumber n = exact();
  if (!end || end_passes(n, *end, max)) end = n;
}

// COUNT: rows for "*", else values; COUNTD: distinct texts; SUM: the sum; AVG: sum / values; MIN,
// MAX: the number as fed; Other null. Counts are integers; a missing or non-finite float is null.
json::Value finish_aggregate(const AggState& state);

}  // namespace varnoke
