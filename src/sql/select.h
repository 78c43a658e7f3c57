// The plain SELECT over one collection or ALL nodes, compiled into one step pipeline: source
// steps, WHERE steps, GroupBy, Having, Distinct, ordering, Skip, Take, ScoreProject, Select.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/where_cond.h"

namespace varnoke::sql {

struct OrderSpec {
  struct Fields {
    std::vector<SortKey> keys;
  };
  struct Vector {
    std::string field;
    std::vector<float> query;
    Metric metric;
  };
  struct Expr {
    ScoreExpr expr;
    bool ascending;
  };
  std::variant<Fields, Vector, Expr> v;
};

// Reads a whole SELECT from its first token to the end of the text.
StepList compile_select(Parser& p);

// Appends GroupBy, Having and Distinct, each only when its clause is present.
void push_group_steps(StepList& steps, std::vector<std::string> group_columns, WhereList having, bool distinct);
// Appends the ordering step, Skip, Take, ScoreProject and Select, each only when present.
void push_tail_steps(StepList& steps, std::optional<OrderSpec> ordering, std::optional<std::uint64_t> offset,
                     std::optional<std::uint64_t> limit, std::vector<ScoreProjection> scores,
                     std::vector<Column> columns);

// Order-preserving splits: (StDWithin and StDistance, the rest); (VectorNear, the rest).
std::pair<WhereList, WhereList> split_distance_conditions(WhereList conditions);
std::pair<WhereList, WhereList> split_vector_near_conditions(WhereList conditions);

}  // namespace varnoke::sql
