/*
 * Builds sort keys from JSON values and answers comparison operators on pairs of them. The two
 * condition functions reduce a pair of numbers or strings to a std::partial_ordering, which
 * holds() turns into yes or no, while ILike goes to the text matcher instead. They differ in how
 * they treat null, booleans and mixed kinds. The key builders read a value once, so that a sort
 * can compare keys without going back to the JSON. The functions share no state.
 */
#include "plan/value_order.h"

#include "text/like.h"

namespace varnoke {

namespace {

// Lt, Gt, Lte, Gte, or Eq/Neq, on an ordering already established.
bool holds(CondOp op, std::partial_ordering order) {
  // An unordered result fails every operator but Neq, because `unordered != 0` is true.
  switch (op) {
    case CondOp::Eq: return order == 0;
    case CondOp::Neq: return order != 0;
    case CondOp::Lt: return order < 0;
    case CondOp::Gt: return order > 0;
    case CondOp::Lte: return order <= 0;
    case CondOp::Gte: return order >= 0;
    case CondOp::ILike: break;
  }
  return false;
}

std::partial_ordering text_order(const json::Value& a, const json::Value& b) {
  // string_view compares bytes as unsigned, so bytes of 0x80 and above come after ASCII.
  return std::string_view(a.as_string()) <=> std::string_view(b.as_string());
}

std::partial_ordering number_order(const json::Value& a, const json::Value& b) {
  return compare_numbers(ExactNumber::of(a), ExactNumber::of(b));
}

}  // namespace

SortValue sort_value(const json::Value* v) {
  SortValue key;
  if (v == nullptr) return key;
  if (v->is_string()) {
    key.kind = SortValue::Kind::String;
    key.text = v->as_string();
  } else if (v->is_number()) {
    key.kind = SortValue::Kind::Number;
    key.number = ExactNumber::of(*v);
  } else if (v->is_bool()) {
    key.kind = SortValue::Kind::Bool;
    key.flag = v->as_bool();
  } else {
    key.kind = v->is_null() ? SortValue::Kind::Null : SortValue::Kind::Nested;
  }
  return key;
}

FieldOrderKey field_order_key(const json::Value* v) {
  FieldOrderKey key;
  if (v == nullptr) return key;
  key.is_number = v->is_number();
  if (key.is_number) {
    key.number = ExactNumber::of(*v);
  } else {
    // A JSON string keeps its quotes here, so an empty string is not the empty text of an absent
    // member and sorts after it.
    key.text = json::to_string(*v);
  }
  return key;
}

int compare_field_order(const FieldOrderKey& a, const FieldOrderKey& b) {
  if (a.is_number && b.is_number) return compare_numbers_int(a.number, b.number);
  if (a.is_number != b.is_number) return a.is_number ? 1 : -1;
  const int c = a.text.compare(b.text);
  return (c > 0) - (c < 0);
}

bool compare_values_op(const json::Value& left, CondOp op, const json::Value& right) {
  switch (op) {
    case CondOp::Eq:
    case CondOp::Neq: {
      bool equal = left == right || (left.is_number() && right.is_number() && number_order(left, right) == 0);
      // With equal false, Neq gives false == false, which is true. So values of mixed kinds
      // satisfy Neq here, unlike in compare_scalar_op.
      return (op == CondOp::Eq) == equal;
    }
    case CondOp::ILike:
      return left.is_string() && right.is_string() && ilike_matches(left.as_string(), right.as_string());
    default: break;
  }
  if (left.is_number() && right.is_number()) return holds(op, number_order(left, right));
  if (left.is_string() && right.is_string()) return holds(op, text_order(left, right));
  return false;
}

bool compare_scalar_op(CondOp op, const json::Value& left, const json::Value& right) {
  if (left.is_null() || right.is_null()) {
    bool both = left.is_null() && right.is_null();
    // One operator holds in each case: Eq for two nulls, Neq for one. Lt, Gte or ILike with a null
    // is therefore false.
    return op == (both ? CondOp::Eq : CondOp::Neq);
  }
  if (left.is_bool() && right.is_bool()) {
    if (op != CondOp::Eq && op != CondOp::Neq) return false;
    return (op == CondOp::Eq) == (left.as_bool() == right.as_bool());
  }
  if (left.is_number() && right.is_number()) {
    return compare_number_op(op, ExactNumber::of(left), ExactNumber::of(right));
  }
  if (left.is_string() && right.is_string()) {
    if (op == CondOp::ILike) return ilike_matches(left.as_string(), right.as_string());
    return holds(op, text_order(left, right));
  }
  return false;
}

bool compare_number_op(CondOp op, const ExactNumber& left, const ExactNumber& right) {
  return op != CondOp::ILike && holds(op, compare_numbers(left, right));
}

}  // namespace varnoke
