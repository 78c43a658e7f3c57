/*
 * Evaluates an arithmetic tree against one row of bindings. Both entry points read the row through
 * the same two lookups, which return pointers into it, so a bound value is copied only when it
 * becomes the result. eval_arith_f64 recurses through eval and reduces everything to a double,
 * while eval_arith_value handles a Prop or Var at the root itself to keep the value's JSON type,
 * and takes the double path for other expressions.
 */
#include "plan/row_expr.h"

#include <cmath>

#include "plan/plan_depth.h"

namespace varnoke {

namespace {

// The member `field` of the non-empty object bound to `var`, or nullptr.
const json::Value* bound_member(const BindingRow& row, const std::string& var, const std::string& field) {
  auto it = row.find(var);
  // The type check must precede as_object(): a name bound to a string or number reads as having no
  // such member.
  if (it == row.end() || !it->second.is_object()) return nullptr;
  return it->second.as_object().find(field);
}

const json::Value* bound_value(const BindingRow& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

double number_or_zero(const json::Value* v) { return v != nullptr && v->is_number() ? v->as_f64() : 0.0; }

double eval(const ArithExpr& expr, const BindingRow& row, int depth) {
  // The root has depth 0, so a node at exactly kMaxPlanDepth is still evaluated.
  if (depth > kMaxPlanDepth) return 0.0;
  struct Visitor {
    const BindingRow& row;
    int depth;
    double operator()(const ArithExpr::Prop& e) { return number_or_zero(bound_member(row, e.var, e.field)); }
    double operator()(const ArithExpr::Var& e) { return number_or_zero(bound_value(row, e.name)); }
    double operator()(const ArithExpr::Num& e) { return e.value; }
    double operator()(const ArithExpr::Mul& e) {
      return eval(*e.left, row, depth + 1) * eval(*e.right, row, depth + 1);
    }
    double operator()(const ArithExpr::Add& e) {
      return eval(*e.left, row, depth + 1) + eval(*e.right, row, depth + 1);
    }
    double operator()(const ArithExpr::Sub& e) {
      return eval(*e.left, row, depth + 1) - eval(*e.right, row, depth + 1);
    }
    double operator()(const ArithExpr::Div& e) {
      // The divisor first: a zero divisor skips the dividend.
      double right = eval(*e.right, row, depth + 1);
      // Also matches -0.0, but not NaN, so a NaN divisor gives a NaN quotient.
      if (right == 0.0) return 0.0;
      return eval(*e.left, row, depth + 1) / right;
    }
  };
  return std::visit(Visitor{row, depth}, expr.v);
}

}  // namespace

double eval_arith_f64(const ArithExpr& expr, const BindingRow& row) { return eval(expr, row, 0); }

json::Value eval_arith_value(const ArithExpr& expr, const BindingRow& row) {
  const json::Value* v = nullptr;
  // Only the root is treated this way: a Var bound to "hi" returns the string, while adding 1 to
  // it gives 1.0.
  if (const auto* prop = std::get_if<ArithExpr::Prop>(&expr.v)) {
    v = bound_member(row, prop->var, prop->field);
  } else if (const auto* var = std::get_if<ArithExpr::Var>(&expr.v)) {
    v = bound_value(row, var->name);
  } else {
    double f = eval_arith_f64(expr, row);
    // JSON has no infinity or NaN: 1e308 * 10 overflows and becomes null.
    return std::isfinite(f) ? json::Value(f) : json::Value();
  }
  return v != nullptr ? *v : json::Value();
}

}  // namespace varnoke
