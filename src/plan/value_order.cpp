#include "plan/value_order.h"

#include "text/like.h"

namespace varnoke {

namespace {

// Lt, Gt, Lte, Gte, or Eq/Neq, on an ordering already established.
bool holds(CondOp op, std::partial_ordering order) {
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
  return std::string_view(a.as_string()) <=> std::string_view(b.as_string());
}

std::partial_ordering number_order(const json::Value& a, const json::Value& b) { return a.as_f64() <=> b.as_f64(); }

}  // namespace

std::weak_ordering compare_values(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return std::weak_ordering::equivalent;
    return a == nullptr ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (a->is_string() && b->is_string()) {
    auto order = std::string_view(a->as_string()) <=> std::string_view(b->as_string());
    return order < 0   ? std::weak_ordering::less
           : order > 0 ? std::weak_ordering::greater
                       : std::weak_ordering::equivalent;
  }
  if (a->is_number() && b->is_number()) {
    double x = a->as_f64(), y = b->as_f64();
    return x < y ? std::weak_ordering::less : x > y ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  if (a->is_bool() && b->is_bool()) return a->as_bool() <=> b->as_bool();
  return std::weak_ordering::equivalent;
}

bool compare_values_op(const json::Value& left, CondOp op, const json::Value& right) {
  switch (op) {
    case CondOp::Eq:
    case CondOp::Neq: {
      bool equal = left == right || (left.is_number() && right.is_number() && left.as_f64() == right.as_f64());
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
    return op == (both ? CondOp::Eq : CondOp::Neq);
  }
  if (left.is_bool() && right.is_bool()) {
    if (op != CondOp::Eq && op != CondOp::Neq) return false;
    return (op == CondOp::Eq) == (left.as_bool() == right.as_bool());
  }
  if (left.is_number() && right.is_number()) return compare_number_op(op, left.as_f64(), right.as_f64());
  if (left.is_string() && right.is_string()) {
    if (op == CondOp::ILike) return ilike_matches(left.as_string(), right.as_string());
    return holds(op, text_order(left, right));
  }
  return false;
}

bool compare_number_op(CondOp op, double left, double right) {
  return op != CondOp::ILike && holds(op, left <=> right);
}

}  // namespace varnoke
