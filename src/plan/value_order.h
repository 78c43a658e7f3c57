// Comparing JSON values for ordering and for condition operators. Numbers compare by their 64-bit
// float value, strings bytewise. Nothing here fails or allocates.
#pragma once

#include <compare>

#include "common/json_value.h"
#include "plan/cond.h"

namespace varnoke {

// Ascending order of two optional values (nullptr = missing): missing first, then strings bytewise,
// numbers as floats, false before true; any other pair (null, arrays, objects, mixed kinds) is
// equivalent, so a stable sort keeps such rows in input order.
std::weak_ordering compare_values(const json::Value* a, const json::Value* b);

// CASE conditions: Eq is structural equality or equal float values of two numbers; Neq its negation;
// Lt/Gt/Lte/Gte on two numbers or two strings, else false; ILike on two strings.
bool compare_values_op(const json::Value& left, CondOp op, const json::Value& right);

// MATCH conditions: null equals only null and differs from everything else; two booleans, numbers
// or strings compare by kind; arrays, objects and mixed kinds satisfy no operator, Neq included.
bool compare_scalar_op(CondOp op, const json::Value& left, const json::Value& right);
// compare_scalar_op of two numbers, given as their 64-bit float values.
bool compare_number_op(CondOp op, double left, double right);

}  // namespace varnoke
