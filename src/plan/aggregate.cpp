#include "plan/aggregate.h"

#include <cmath>

namespace varnoke {

namespace {

json::Value finite_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return json::Value();
  return json::Value(*v);
}

}  // namespace

json::Value finish_aggregate(const AggState& state) {
  const std::string& fn = state.function;
  if (fn == "COUNT") return json::Value(state.field == "*" ? state.rows : state.values);
  if (fn == "COUNTD") return json::Value(static_cast<std::uint64_t>(state.distinct ? state.distinct->size() : 0));
  if (fn == "SUM") return finite_or_null(state.sum);
  if (fn == "AVG") {
    if (state.values == 0) return json::Value();
    return finite_or_null(state.sum / static_cast<double>(state.values));
  }
  if (fn == "MIN") return finite_or_null(state.min);
  if (fn == "MAX") return finite_or_null(state.max);
  return json::Value();
}

}  // namespace varnoke
