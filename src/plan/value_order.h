// Comparing JSON values for ordering and for condition operators. Numbers compare by exact value
// (common/exact_number.h: 1 equals 1.0, 2^53 + 1 is above 2^53), strings bytewise. Nothing here
// fails; only the text-or-number keys allocate.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exact_number.h"
#include "common/json_value.h"
#include "plan/cond.h"

namespace varnoke {

// The one value order of every sort. Ascending: absent, null, false, true, numbers (by exact
// value), strings (bytewise, a prefix first), then arrays and objects, which tie with each other so
// that a stable sort keeps them in input order. A descending key reverses the whole order.
struct SortValue {
  enum class Kind : std::uint8_t { Missing, Null, Bool, Number, String, Nested };
  Kind kind = Kind::Missing;
  bool flag = false;      // Bool
  ExactNumber number;     // Number
  std::string_view text;  // String, escapes resolved
};

// The key of a value (nullptr = absent); a string's text views the value.
SortValue sort_value(const json::Value* v);

// -1, 0 or 1: the ascending order of two keys.
inline int compare_sort_values(const SortValue& a, const SortValue& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case SortValue::Kind::Bool: return static_cast<int>(a.flag) - static_cast<int>(b.flag);
    case SortValue::Kind::Number: return compare_numbers_int(a.number, b.number);
    case SortValue::Kind::String: {
      const int c = a.text.compare(b.text);
      return (c > 0) - (c < 0);
    }
    default: return 0;
  }
}

// The text-or-number order of grouped index rows and MATCH rows, total on its own: two numbers by
// value, a number after any other kind, two others by their compact JSON texts bytewise (an absent
// member as the empty text).
struct FieldOrderKey {
  bool is_number = false;
  ExactNumber number;
  std::string text;  // compact JSON of a non-number; empty when absent
};
FieldOrderKey field_order_key(const json::Value* v);
int compare_field_order(const FieldOrderKey& a, const FieldOrderKey& b);

// CASE conditions: Eq is structural equality or equal values of two numbers; Neq its negation;
// Lt/Gt/Lte/Gte on two numbers or two strings, else false; ILike on two strings.
bool compare_values_op(const json::Value& left, CondOp op, const json::Value& right);

// MATCH conditions: null equals only null and differs from everything else; two booleans, numbers
// or strings compare by kind; arrays, objects and mixed kinds satisfy no operator, Neq included.
bool compare_scalar_op(CondOp op, const json::Value& left, const json::Value& right);
// compare_scalar_op of two numbers.
bool compare_number_op(CondOp op, const ExactNumber& left, const ExactNumber& right);
// The same for a left number known by its double `x`; exact() gives the number, asked only where
// the double alone cannot tell (it equals the right one's, 2^53 or more in size).
template <class Exact>
bool compare_number_op(CondOp op, double x, const ExactNumber& right, Exact&& exact) {
  if (x == right.approx && may_round(x)) return compare_number_op(op, exact(), right);
  return compare_number_op(op, ExactNumber::floating(x), right);
}

}  // namespace varnoke
