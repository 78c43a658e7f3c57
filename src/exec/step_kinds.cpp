#include "exec/step_kinds.h"

#include <array>
#include <string>

#include "common/error.h"

namespace varnoke {

namespace {

// In the order of Step::Variant.
constexpr std::array<std::string_view, 48> kStepNames = {
    "One",          "Many",        "Collection",  "All",          "Forward",      "Backward",    "Hops",
    "HopsTyped",    "Leaves",      "Roots",       "WhereEq",      "WhereNeq",     "WhereGt",     "WhereLt",
    "WhereGte",     "WhereLte",    "WhereBetween", "WhereIn",     "ArrayContains", "Like",       "StDWithin",
    "StContainsPoint", "StWithin", "StContains",  "StIntersects", "StDistance",   "StLength",    "StPerimeter",
    "StArea",       "VectorNear",  "SearchFilter", "Bm25Filter",  "ScoreProject", "WhereIsNull", "WhereNot",
    "WhereOr",      "Intersect",   "Union",       "Subtract",     "GroupBy",      "Having",      "Distinct",
    "Sort",         "SortByVector", "SortByExpr", "Skip",         "Take",         "Select"};
static_assert(kStepNames.size() == std::variant_size_v<Step::Variant>);

}  // namespace

std::string_view step_name(const Step& step) { return kStepNames[step.v.index()]; }

void throw_unsupported_step(const Step& step) {
  throw SqlError(std::string(step_name(step)) + " step is not supported yet");
}

}  // namespace varnoke
