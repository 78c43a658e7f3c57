// Arithmetic over the binding rows of MATCH queries: the variable bindings of one row and the WITH-item
// expressions evaluated over them. Missing or non-numeric values count as 0, division by zero gives 0.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <map>

#include "common/box.h"
#include "common/json_value.h"

namespace varnoke {

// Variable name → the value bound to it (a node's payload, an edge's or a path's JSON value). An
// ordered map: a row holds a few names, and a failed allocation leaves it whole (see safe_hash.h).
using BindingRow = std::map<std::string, json::Value, std::less<>>;

struct ArithExpr {
  // The named top-level member of the object bound to `var`.
  struct Prop {
    std::string var;
    std::string field;
    bool operator==(const Prop&) const = default;
  };
  // The value bound to the name itself.
  struct Var {
    std::string name;
    bool operator==(const Var&) const = default;
  };
  struct Num {
    double value;
    bool operator==(const Num&) const = default;
  };
  struct Mul {
    Box<ArithExpr> left;
    Box<ArithExpr> right;
    bool operator==(const Mul&) const = default;
  };
  struct Add {
    Box<ArithExpr> left;
    Box<ArithExpr> right;
    bool operator==(const Add&) const = default;
  };
  struct Sub {
    Box<ArithExpr> left;
    Box<ArithExpr> right;
    bool operator==(const Sub&) const = default;
  };
  struct Div {
    Box<ArithExpr> left;
    Box<ArithExpr> right;
    bool operator==(const Div&) const = default;
  };

  using Variant = std::variant<Prop, Var, Num, Mul, Add, Sub, Div>;

  template <class T>
  requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value ArithExpr(T&& alternative)
      : v(std::forward<T>(alternative)) {}

  bool operator==(const ArithExpr&) const = default;

  Variant v;
};

// The expression as a float. Trees nested deeper than kMaxPlanDepth evaluate to 0 below that depth.
double eval_arith_f64(const ArithExpr& expr, const BindingRow& row);

// Prop and Var give a copy of the value (null when unbound or absent); the others a float number,
// null when not finite.
json::Value eval_arith_value(const ArithExpr& expr, const BindingRow& row);

}  // namespace varnoke
