// The query entry: a SELECT text with its bound parameters becomes a QueryPlan.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "plan/step.h"
#include "sql/match_query.h"
#include "sql/shortest_query.h"
#include "sql/token.h"

namespace varnoke::sql {

struct ParamUse;

// The compiled form of one query.
struct QueryPlan {
  // A plain SELECT over one collection or ALL: one step pipeline in execution order.
  struct Steps {
    StepList steps;
    bool operator==(const Steps&) const = default;
  };
  // One SELECT ... FROM MATCH query.
  struct Match {
    MatchQuery query;
    bool operator==(const Match&) const = default;
  };
  // MATCH queries joined by UNION, in the order written.
  struct MatchUnion {
    std::vector<MatchQuery> arms;
    bool operator==(const MatchUnion&) const = default;
  };
  // SELECT ... FROM MATCH SHORTEST: at most one row.
  struct Shortest {
    ShortestQuery query;
    bool operator==(const Shortest&) const = default;
  };
  // A FROM list of collections, MATCH patterns and shortest paths, joined as a cross product.
  struct MultiFrom {
    MultiFromQuery query;
    bool operator==(const MultiFrom&) const = default;
  };
  std::variant<Steps, Match, MatchUnion, Shortest, MultiFrom> v;
  bool operator==(const QueryPlan&) const = default;
};

// Tokenizes, refuses nesting deeper than 256 levels, then builds the plan. `use`, when given,
// receives what the parse did with `params`.
QueryPlan parse_query(std::string_view text, std::vector<json::Value> params, ParamUse* use = nullptr);

// Parses one whole query from a token list ending in Eof. Used by parse_query and, on a copy of
// the stored tokens, by prepared queries.
QueryPlan build_query_plan(std::vector<Token> tokens, std::vector<json::Value> params, ParamUse* use = nullptr);

// Throws InvalidValue "query nesting too deep ..." when parentheses and brackets nest more than
// 256 levels (surplus closers never push the depth below 0).
void check_query_nesting(const std::vector<Token>& tokens);

}  // namespace varnoke::sql
