// Comparison operators of CASE and MATCH conditions, and the CASE records of plain SELECT columns.
// The distance metric of the plan vocabulary is vector/metric.h's `Metric`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "vector/metric.h"

namespace varnoke {

// Variant order is part of the JSON form: Lt before Gt, Lte before Gte.
enum class CondOp : std::uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, ILike };

// One WHEN condition: `field` of the document bound to `var` (empty in plain SELECT) compared with `val`.
struct CaseCond {
  std::string var;
  std::string field;
  CondOp op = CondOp::Eq;
  json::Value val;
  bool operator==(const CaseCond&) const = default;
};

// A whole CASE expression: the first branch whose condition holds gives its value, else `else_val`.
struct PlainCase {
  std::vector<std::pair<CaseCond, json::Value>> branches;
  json::Value else_val;
  bool operator==(const PlainCase&) const = default;
};

}  // namespace varnoke
