// One step of a compiled SELECT pipeline. The first steps of a list name a starting node set; later
// steps narrow, extend, combine, order and page it; a few describe the result rows. Variant order is
// fixed: the stored JSON form names variants and the reader's messages list them in this order.
// A step owns everything under it; copying copies the whole tree.
//
// Adding a step: its struct here, appended to `Step::Variant` (existing indexes stay as they are);
// its name at the same position of kStepNames below (the compiler checks the count); its JSON form,
// one `form<Step::X>` row in plan/plan_json.cpp naming its members and their order (the compiler
// refuses a step without one, and plan_json_test pins every step's text); its arm in the
// executor (exec/pipeline.cpp), and, when an index can serve it, its mark in exec/access_path.cpp. A WHERE predicate
// that compiles to the step as parsed also joins sql::WhereCond::Variant and passes through the SQL compiler unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/box.h"
#include "common/exact_number.h"
#include "common/json_value.h"
#include "plan/columns.h"
#include "plan/score_expr.h"
#include "vector/metric.h"

namespace varnoke {

struct Step;
using StepList = std::vector<Step>;

// Degrees, latitude first.
struct GeoPoint {
  double lat;
  double lon;
  bool operator==(const GeoPoint&) const = default;
};
using Polygon = std::vector<GeoPoint>;

struct SortKey {
  std::string column;
  bool ascending;
  bool operator==(const SortKey&) const = default;
};

// A score column of the result rows: its expression and the result member that carries the value.
struct ScoreProjection {
  ScoreExpr expr;
  std::string column;
  bool operator==(const ScoreProjection&) const = default;
};

struct Step {
  // Ids are node ids (SeaHash of the slug); collection and edge-type hashes are SeaHashes of the names.
  struct One {
    std::uint64_t id;
    bool operator==(const One&) const = default;
  };
  struct Many {
    std::vector<std::uint64_t> ids;
    bool operator==(const Many&) const = default;
  };
  struct Collection {
    std::uint64_t hash;
    bool operator==(const Collection&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Forward {
    std::uint64_t type_hash;
    bool operator==(const Forward&) const = default;
  };
  struct Backward {
    std::uint64_t type_hash;
    bool operator==(const Backward&) const = default;
  };
  struct Hops {
    std::uint32_t limit;
    bool operator==(const Hops&) const = default;
  };
  struct HopsTyped {
    std::uint64_t type_hash;
    std::uint32_t min_depth;
    std::uint32_t max_depth;
    bool operator==(const HopsTyped&) const = default;
  };
  struct Leaves {
    bool operator==(const Leaves&) const = default;
  };
  struct Roots {
    bool operator==(const Roots&) const = default;
  };
  struct WhereEq {
    std::string field;
    json::Value value;
    bool operator==(const WhereEq&) const = default;
  };
  struct WhereNeq {
    std::string field;
    json::Value value;
    bool operator==(const WhereNeq&) const = default;
  };
  struct WhereGt {
    std::string field;
    ExactNumber bound;
    bool operator==(const WhereGt&) const = default;
  };
  struct WhereLt {
    std::string field;
    ExactNumber bound;
    bool operator==(const WhereLt&) const = default;
  };
  struct WhereGte {
    std::string field;
    ExactNumber bound;
    bool operator==(const WhereGte&) const = default;
  };
  struct WhereLte {
    std::string field;
    ExactNumber bound;
    bool operator==(const WhereLte&) const = default;
  };
  struct WhereBetween {
    std::string field;
    ExactNumber low;
    ExactNumber high;
    bool operator==(const WhereBetween&) const = default;
  };
  struct WhereIn {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const WhereIn&) const = default;
  };
  struct ArrayContains {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const ArrayContains&) const = default;
  };
  struct Like {
    std::string field;
    std::string pattern;
    bool case_insensitive;
    bool operator==(const Like&) const = default;
  };
  struct StDWithin {
    double lat;
    double lon;
    double radius_m;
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
    std::string field;
    double lat;
    double lon;
    double limit_m;
    bool operator==(const StDistance&) const = default;
  };
  struct StLength {
    std::string field;
    double min_m;
    bool operator==(const StLength&) const = default;
  };
  struct StPerimeter {
    std::string field;
    double min_m;
    bool operator==(const StPerimeter&) const = default;
  };
  struct StArea {
    std::string field;
    double min_m2;
    bool operator==(const StArea&) const = default;
  };
  struct VectorNear {
    std::string field;
    std::vector<float> query;
    std::uint64_t k;
    bool operator==(const VectorNear&) const = default;
  };
  // The typo allowance is handed to the search as is; absent and 0 differ.
  struct SearchFilter {
    std::string query;
    std::optional<std::uint32_t> typo;
    bool operator==(const SearchFilter&) const = default;
  };
  // Keeps nodes whose BM25 score for `query` is strictly above `threshold`.
  struct Bm25Filter {
    std::string field;
    std::string query;
    double threshold;
    bool operator==(const Bm25Filter&) const = default;
  };
  struct ScoreProject {
    std::vector<ScoreProjection> projections;
    bool operator==(const ScoreProject&) const = default;
  };
  struct WhereIsNull {
    std::string field;
    bool negated;
    bool operator==(const WhereIsNull&) const = default;
  };
  struct WhereNot {
    Box<Step> step;
    bool operator==(const WhereNot&) const = default;
  };
  // Each branch is a step list; a node is kept when it passes every step of at least one branch.
  struct WhereOr {
    std::vector<StepList> branches;
    bool operator==(const WhereOr&) const = default;
  };
  struct Intersect {
    StepList steps;
    bool operator==(const Intersect&) const = default;
  };
  struct Union {
    StepList steps;
    bool operator==(const Union&) const = default;
  };
  struct Subtract {
    StepList steps;
    bool operator==(const Subtract&) const = default;
  };
  struct GroupBy {
    std::vector<std::string> columns;
    bool operator==(const GroupBy&) const = default;
  };
  struct Having {
    StepList steps;
    bool operator==(const Having&) const = default;
  };
  struct Distinct {
    bool operator==(const Distinct&) const = default;
  };
  struct Sort {
    std::vector<SortKey> keys;
    bool operator==(const Sort&) const = default;
  };
  struct SortByVector {
    std::string field;
    std::vector<float> query;
    Metric metric;
    bool operator==(const SortByVector&) const = default;
  };
  struct SortByExpr {
    ScoreExpr expr;
    bool ascending;
    bool operator==(const SortByExpr&) const = default;
  };
  struct Skip {
    std::uint64_t count;
    bool operator==(const Skip&) const = default;
  };
  struct Take {
    std::uint64_t count;
    bool operator==(const Take&) const = default;
  };
  // Output columns: member names and encoded column names, decoded.
  struct Select {
    std::vector<Column> columns;
    bool operator==(const Select&) const = default;
  };

  using Variant =
      std::variant<One, Many, Collection, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots, WhereEq, WhereNeq,
                   WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween, WhereIn, ArrayContains, Like, StDWithin,
                   StContainsPoint, StWithin, StContains, StIntersects, StDistance, StLength, StPerimeter, StArea,
                   VectorNear, SearchFilter, Bm25Filter, ScoreProject, WhereIsNull, WhereNot, WhereOr, Intersect, Union,
                   Subtract, GroupBy, Having, Distinct, Sort, SortByVector, SortByExpr, Skip, Take, Select>;

  template <class T>
  requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value Step(T&& alternative)
      : v(std::forward<T>(alternative)) {}

  std::size_t index() const { return v.index(); }
  bool operator==(const Step&) const = default;

  Variant v;
};

// The variant names, in variant order: the JSON form, its reader's messages and the executor's
// messages name steps by these.
inline constexpr auto kStepNames = std::to_array<std::string_view>({"One",           "Many",
                                                                    "Collection",    "All",
                                                                    "Forward",       "Backward",
                                                                    "Hops",          "HopsTyped",
                                                                    "Leaves",        "Roots",
                                                                    "WhereEq",       "WhereNeq",
                                                                    "WhereGt",       "WhereLt",
                                                                    "WhereGte",      "WhereLte",
                                                                    "WhereBetween",  "WhereIn",
                                                                    "ArrayContains", "Like",
                                                                    "StDWithin",     "StContainsPoint",
                                                                    "StWithin",      "StContains",
                                                                    "StIntersects",  "StDistance",
                                                                    "StLength",      "StPerimeter",
                                                                    "StArea",        "VectorNear",
                                                                    "SearchFilter",  "Bm25Filter",
                                                                    "ScoreProject",  "WhereIsNull",
                                                                    "WhereNot",      "WhereOr",
                                                                    "Intersect",     "Union",
                                                                    "Subtract",      "GroupBy",
                                                                    "Having",        "Distinct",
                                                                    "Sort",          "SortByVector",
                                                                    "SortByExpr",    "Skip",
                                                                    "Take",          "Select"});
static_assert(kStepNames.size() == std::variant_size_v<Step::Variant>, "one name per step variant");

// The step's variant name ("WhereEq", "Forward", …).
inline std::string_view step_name(const Step& step) { return kStepNames[step.index()]; }

}  // namespace varnoke
