// The ranking expression of score projections and score ordering: a small tree of constants, node
// fields, relevance signals and arithmetic. Variant order is fixed (the JSON form names variants and
// the reader's messages list them in this order). A new expression takes, like a new step (see
// plan/step.h), its struct, its name in kScoreExprNames, its JSON form in plan/plan_json.cpp and its
// evaluation (plan/score_eval.cpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/box.h"

namespace varnoke {

struct ScoreExpr {
  struct Lit {
    double value;
    bool operator==(const Lit&) const = default;
  };
  struct Field {
    std::string name;
    bool operator==(const Field&) const = default;
  };
  struct Bm25 {
    std::string field;
    std::string query;
    bool operator==(const Bm25&) const = default;
  };
  struct Bm25Norm {
    std::string field;
    std::string query;
    double k;
    bool operator==(const Bm25Norm&) const = default;
  };
  struct SearchScore {
    std::string query;
    bool operator==(const SearchScore&) const = default;
  };
  struct VectorCosine {
    std::string field;
    std::vector<float> query;
    bool operator==(const VectorCosine&) const = default;
  };
  struct VectorL2 {
    std::string field;
    std::vector<float> query;
    bool operator==(const VectorL2&) const = default;
  };
  struct VectorDot {
    std::string field;
    std::vector<float> query;
    bool operator==(const VectorDot&) const = default;
  };
  struct VectorL1 {
    std::string field;
    std::vector<float> query;
    bool operator==(const VectorL1&) const = default;
  };
  struct StDistance {
    std::string field;
    double lat;
    double lon;
    bool operator==(const StDistance&) const = default;
  };
  struct Add {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    bool operator==(const Add&) const = default;
  };
  struct Sub {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    bool operator==(const Sub&) const = default;
  };
  struct Mul {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    bool operator==(const Mul&) const = default;
  };
  struct Div {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    bool operator==(const Div&) const = default;
  };
  struct Neg {
    Box<ScoreExpr> operand;
    bool operator==(const Neg&) const = default;
  };

  using Variant = std::variant<Lit, Field, Bm25, Bm25Norm, SearchScore, VectorCosine, VectorL2, VectorDot, VectorL1,
                               StDistance, Add, Sub, Mul, Div, Neg>;

  template <class T>
  requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value ScoreExpr(T&& alternative)
      : v(std::forward<T>(alternative)) {}

  std::size_t index() const { return v.index(); }
  bool operator==(const ScoreExpr&) const = default;

  Variant v;
};

// The variant names, in variant order.
inline constexpr auto kScoreExprNames =
    std::to_array<std::string_view>({"Lit", "Field", "Bm25", "Bm25Norm", "SearchScore", "VectorCosine", "VectorL2",
                                     "VectorDot", "VectorL1", "StDistance", "Add", "Sub", "Mul", "Div", "Neg"});
static_assert(kScoreExprNames.size() == std::variant_size_v<ScoreExpr::Variant>, "one name per expression variant");

}  // namespace varnoke
