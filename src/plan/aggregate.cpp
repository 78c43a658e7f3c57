/*
 * Maps upper-cased function names to aggregates, settles which of two numbers holds a minimum or
 * maximum, and turns an accumulator into its JSON result. Numbers enter through feed_agg_number or
 * feed_agg_double, which consult end_passes for MIN and MAX; finish_aggregate then reads the state
 * without changing it.
 */
#include "plan/aggregate.h"

#include <cmath>

namespace varnoke {

namespace {

json::Value finite_or_null(std::optional<double> v) {
  // JSON has no NaN or infinity, so a sum that overflowed ends as null.
  if (!v || !std::isfinite(*v)) return json::Value();
  return json::Value(*v);
}

json::Value number_or_null(const std::optional<ExactNumber>& v) {
  if (!v) return json::Value();
  return v->is_integer() ? v->value() : finite_or_null(v->approx);
}

}  // namespace

bool end_passes(const ExactNumber& n, const ExactNumber& end, bool max) {
  const std::partial_ordering order = compare_numbers(n, end);
  // An unordered result also enters this branch and fails both tests, so it never replaces the
  // end.
  if (order != 0) return max ? order > 0 : order < 0;
  if (n.is_integer() || end.is_integer()) return n.is_integer() && !end.is_integer();
  // Equal floats differ in sign only when both are zero: 0.0 replaces -0.0 as the maximum, and any
  // other equal pair leaves the end as it is.
  return max ? std::signbit(end.approx) && !std::signbit(n.approx)
             : std::signbit(n.approx) && !std::signbit(end.approx);
}

void feed_agg_number(AggState& state, const ExactNumber& value) {
  feed_agg_double(state, value.approx, [&] { return value; });
}

AggregateFunction aggregate_function(std::string_view upper) {
  if (upper == "COUNT") return AggregateFunction::Count;
  if (upper == "COUNTD") return AggregateFunction::CountDistinct;
  if (upper == "SUM") return AggregateFunction::Sum;
  if (upper == "AVG") return AggregateFunction::Avg;
  if (upper == "MIN") return AggregateFunction::Min;
  if (upper == "MAX") return AggregateFunction::Max;
  return AggregateFunction::Other;
}

json::Value finish_aggregate(const AggState& state) {
  switch (state.function) {
    case AggregateFunction::Count: return json::Value(state.field == "*" ? state.rows : state.values);
    case AggregateFunction::CountDistinct:
      return json::Value(static_cast<std::uint64_t>(state.distinct ? state.distinct->size() : 0));
    case AggregateFunction::Sum: return finite_or_null(state.sum);
    case AggregateFunction::Avg:
      // Without numbers there is no average, whereas SUM then gives its starting 0.0.
      if (state.values == 0) return json::Value();
      return finite_or_null(state.sum / static_cast<double>(state.values));
    case AggregateFunction::Min: return number_or_null(state.min);
    case AggregateFunction::Max: return number_or_null(state.max);
    case AggregateFunction::Other: return json::Value();
  }
  return json::Value();
}

}  // namespace varnoke
