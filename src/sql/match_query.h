// The compiled form of a SELECT ... FROM MATCH query: the chain pattern, WHERE conditions and
// function filters, WITH stages, projection items, grouping, ordering and limit. The parser fills it;
// the graph executor (graph/) runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/box.h"
#include "common/json_value.h"
#include "plan/cond.h"
#include "plan/row_expr.h"
#include "plan/score_expr.h"

namespace varnoke::sql {

// Where a chain (or a stage) starts: one node id, the members of a collection, or every node.
struct StartSet {
  enum class Kind : std::uint8_t { Node, Collection, All };
  Kind kind = Kind::All;
  std::uint64_t id = 0;  // node id or collection hash
  bool operator==(const StartSet&) const = default;
};

// One hop of the chain together with the node it reaches.
struct PatternElem {
  std::string variable;  // "__anon_hop{n}" when the node is unnamed
  std::optional<std::string> edge_variable;
  std::optional<std::string> label;
  std::uint64_t edge_type = 0;  // 0: any type
  std::uint32_t min_hops = 1;
  std::uint32_t max_hops = 1;
  bool incoming = false;
  bool undirected = false;
  bool operator==(const PatternElem&) const = default;
};

// A reference to a value carried by the row under `name` (stage conditions only).
struct CondRef {
  std::string name;
  bool operator==(const CondRef&) const = default;
};

// `var`.`field` `op` `value`.
struct MatchCond {
  std::string var;
  std::string field;
  std::variant<json::Value, CondRef> value;
  CondOp op = CondOp::Eq;
  bool operator==(const MatchCond&) const = default;
};

struct MatchFilter {
  struct Bm25 {
    std::string field;
    std::string query;
    CondOp op = CondOp::Eq;
    double threshold = 0;
    bool operator==(const Bm25&) const = default;
  };
  struct StDWithin {
    double lat = 0;
    double lon = 0;
    double radius_m = 0;
    bool operator==(const StDWithin&) const = default;
  };
  std::variant<Bm25, StDWithin> v;
  bool operator==(const MatchFilter&) const = default;
};

// String expressions of projection items.
struct StrExpr {
  struct Prop {
    std::string var;
    std::string field;
    bool operator==(const Prop&) const = default;
  };
  struct Lit {
    std::string text;
    bool operator==(const Lit&) const = default;
  };
  struct Concat {
    std::vector<StrExpr> parts;
    bool operator==(const Concat&) const = default;
  };
  struct ConcatWs {
    std::string sep;
    std::vector<StrExpr> parts;
    bool operator==(const ConcatWs&) const = default;
  };
  struct Lower {
    Box<StrExpr> inner;
    bool operator==(const Lower&) const = default;
  };
  struct Coalesce {
    std::vector<StrExpr> parts;
    bool operator==(const Coalesce&) const = default;
  };
  using Variant = std::variant<Prop, Lit, Concat, ConcatWs, Lower, Coalesce>;

  template <class T>
  requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value StrExpr(T&& alternative)
      : v(std::forward<T>(alternative)) {}
  bool operator==(const StrExpr&) const = default;

  Variant v;
};

// A projected expression. Aggregate arguments are ArithExpr trees without Var leaves: a bare name is
// Prop {name, "*"}.
struct ReturnExpr {
  enum class Kind : std::uint8_t {
    Prop,
    Var,
    CountDistinct,
    Sum,
    CountStar,
    Avg,
    Min,
    Max,
    PathAvg,
    PathSum,
    PathMin,
    PathMax,
    PathProduct,
    PathFirst,
    PathLast,
    Case,
    AgeDays,
    AgeHours,
    Now,
    JsonArrayLength,
    PathInfo,
    Str,
  };
  Kind kind = Kind::Prop;
  std::string var;                 // Prop, Var, CountDistinct, the path and time functions, PathInfo
  std::string field;               // "*" for the whole bound value
  std::optional<ArithExpr> arith;  // Sum, Avg, Min, Max
  std::optional<PlainCase> case_expr;
  std::optional<StrExpr> str;
  std::uint8_t selector = 0;  // PathInfo: 0 length, 1 nodes, 2 relationships
  bool operator==(const ReturnExpr&) const = default;

  bool is_aggregate() const;
};

struct ReturnItem {
  ReturnExpr expr;
  std::string alias;
  bool operator==(const ReturnItem&) const = default;
};

struct WithItem {
  enum class Kind : std::uint8_t { Expr, Sum, Avg, Min, Max, Count };
  Kind kind = Kind::Expr;
  std::optional<ArithExpr> expr;  // absent for Count
  std::string name;
  bool operator==(const WithItem&) const = default;
};

struct MatchStage {
  std::vector<WithItem> items;
  std::optional<std::string> var;
  StartSet start;
  std::vector<MatchCond> conds;
  std::vector<PatternElem> patterns;
  bool operator==(const MatchStage&) const = default;
};

struct MatchQuery {
  std::optional<std::uint64_t> limit;
  StartSet start;
  std::vector<PatternElem> patterns;
  std::vector<ReturnItem> items;
  std::vector<MatchCond> conds;
  std::vector<MatchFilter> filters;
  std::optional<std::string> start_var;
  // For a labelled start: the id of the slug the label and the text of the first `_key` equality
  // on the start variable make, found once with the plan. Only a hint to the key route
  // (graph/key_route.h), which finds it itself without it: the equality stays a condition.
  std::optional<std::uint64_t> start_key_slug;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;
  std::optional<std::pair<std::string, bool>> order_by;  // (column, ascending)
  std::optional<std::vector<MatchStage>> stages;
  std::optional<std::string> path_var;
  std::optional<std::pair<ScoreExpr, bool>> order_by_score;  // (expression, ascending)
  bool distinct = false;
  bool graph = false;
  bool operator==(const MatchQuery&) const = default;
};

// True when the item's expression reads `var`.
bool return_item_refs_var(const ReturnItem& item, std::string_view var);
// True when some Prop leaf of the tree names `var`.
bool arith_refs_var(const ArithExpr& expr, std::string_view var);
bool str_expr_refs_var(const StrExpr& expr, std::string_view var);
// True when the condition has a literal value and reads the start node alone: its variable is the
// start variable, which no pattern element binds.
bool cond_on_start_only(const MatchQuery& query, const MatchCond& cond);
// True when an item, condition, GROUP BY pair or the ORDER BY column reads the edge variable of a
// variable-length hop.
bool query_uses_path_vars(const MatchQuery& query);

}  // namespace varnoke::sql
