// One parsed condition of a WHERE or HAVING clause (a list of them means AND), before it is
// compiled into a pipeline step.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/box.h"
#include "common/json_value.h"
#include "plan/step.h"

namespace varnoke::sql {

// The operator of a Compare condition, in token order (not CondOp's order).
enum class WhereOp : std::uint8_t { Eq, Neq, Gt, Lt, Gte, Lte };

struct WhereCond;
using WhereList = std::vector<WhereCond>;

// The conditions that compile to one step as they were parsed hold that step's struct; a comparison
// (one of six steps by its operator), NOT and OR are built up first.
struct WhereCond {
  struct Compare {
    std::string column;
    json::Value value;
    WhereOp op;
    bool operator==(const Compare&) const = default;
  };
  struct Not {
    Box<WhereCond> cond;
    bool operator==(const Not&) const = default;
  };
  // Holds when every condition of at least one group holds.
  struct Or {
    std::vector<WhereList> groups;
    bool operator==(const Or&) const = default;
  };

  using Variant = std::variant<Compare, Step::WhereBetween, Step::WhereIn, Step::Like, Step::StDWithin,
                               Step::StContainsPoint, Step::StWithin, Step::StContains, Step::StIntersects,
                               Step::StDistance, Step::StLength, Step::StPerimeter, Step::StArea, Step::Bm25Filter,
                               Step::VectorNear, Step::WhereIsNull, Step::ArrayContains, Not, Or, Step::SearchFilter>;

  template <class T>
  requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value WhereCond(T&& alternative)
      : v(std::forward<T>(alternative)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  bool operator==(const WhereCond&) const = default;

  Variant v;
};

}  // namespace varnoke::sql
