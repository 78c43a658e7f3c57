// One parsed condition of a WHERE or HAVING clause (a list of them means AND), before it is
// compiled into a pipeline step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "plan/box.h"
#include "plan/step.h"

namespace varnoke::sql {

// The operator of a Compare condition, in token order (not CondOp's order).
enum class WhereOp : std::uint8_t { Eq, Neq, Gt, Lt, Gte, Lte };

struct WhereCond;
using WhereList = std::vector<WhereCond>;

struct WhereCond {
  struct Compare {
    std::string column;
    json::Value value;
    WhereOp op;
    bool operator==(const Compare&) const = default;
  };
  struct Between {
    std::string column;
    double lo;
    double hi;
    bool operator==(const Between&) const = default;
  };
  struct In {
    std::string column;
    std::vector<json::Value> values;
    bool operator==(const In&) const = default;
  };
  struct Like {
    std::string column;
    std::string pattern;
    bool case_insensitive;
    bool operator==(const Like&) const = default;
  };
  struct StDWithin {
    double lat;
    double lon;
    double radius;
    bool operator==(const StDWithin&) const = default;
  };
  struct StContainsPoint {
    double lat;
    double lon;
    bool operator==(const StContainsPoint&) const = default;
  };
  struct StWithin {
    Polygon polygon;
    bool operator==(const StWithin&) const = default;
  };
  struct StContains {
    Polygon polygon;
    bool operator==(const StContains&) const = default;
  };
  struct StIntersects {
    Polygon polygon;
    bool operator==(const StIntersects&) const = default;
  };
  struct StDistance {
    std::string column;
    double lat;
    double lon;
    double bound;
    bool operator==(const StDistance&) const = default;
  };
  struct StLength {
    std::string column;
    double threshold;
    bool operator==(const StLength&) const = default;
  };
  struct StPerimeter {
    std::string column;
    double threshold;
    bool operator==(const StPerimeter&) const = default;
  };
  struct StArea {
    std::string column;
    double threshold;
    bool operator==(const StArea&) const = default;
  };
  // Keeps nodes whose BM25 score for `query` is strictly above `threshold`.
  struct Bm25Filter {
    std::string column;
    std::string query;
    double threshold;
    bool operator==(const Bm25Filter&) const = default;
  };
  struct VectorNear {
    std::string column;
    std::vector<float> query;
    std::uint64_t k;
    bool operator==(const VectorNear&) const = default;
  };
  struct IsNull {
    std::string column;
    bool negated;
    bool operator==(const IsNull&) const = default;
  };
  struct ArrayContains {
    std::string column;
    std::vector<json::Value> values;
    bool operator==(const ArrayContains&) const = default;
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
  struct Search {
    std::string query;
    std::optional<std::uint32_t> typo;
    bool operator==(const Search&) const = default;
  };

  using Variant = std::variant<Compare, Between, In, Like, StDWithin, StContainsPoint, StWithin, StContains,
                               StIntersects, StDistance, StLength, StPerimeter, StArea, Bm25Filter, VectorNear,
                               IsNull, ArrayContains, Not, Or, Search>;

  template <class T>
    requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value
  WhereCond(T&& alternative) : v(std::forward<T>(alternative)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  bool operator==(const WhereCond&) const = default;

  Variant v;
};

}  // namespace varnoke::sql
