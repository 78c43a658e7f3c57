// One item of a plain SELECT list. Computed columns travel to the executor as encoded column names
// ("__AS__", "__AGG__", "__FUNC__", "__CASE__", "__ST_...", "__JP_..."); ranking expressions as
// ScoreExpr values with their output name.
#pragma once

#include <string>
#include <variant>

#include "plan/cond.h"
#include "plan/score_expr.h"
#include "sql/parser.h"

namespace varnoke::sql {

struct ProjectionItem {
  // A plain or encoded column name.
  struct Column {
    std::string name;
    bool operator==(const Column&) const = default;
  };
  // A lone BM25(field, 'query') without alias.
  struct Bm25Column {
    std::string field;
    std::string query;
    bool operator==(const Bm25Column&) const = default;
  };
  struct Scored {
    ScoreExpr expr;
    std::string alias;
    bool operator==(const Scored&) const = default;
  };
  std::variant<Column, Bm25Column, Scored> v;
  bool operator==(const ProjectionItem&) const = default;
};

// One item; the caller handles *, the commas and FROM.
ProjectionItem parse_projection_item(Parser& p);

// The branches of a plain CASE, the cursor on CASE, through END: `WHEN field op value THEN value`
// (`WHEN var.field ...` when `qualified`) and an optional ELSE.
PlainCase parse_plain_case(Parser& p, bool qualified);

// The comparison operators of CASE and MATCH conditions: = != <> < > <= >= ILIKE.
CondOp parse_cond_op(Parser& p);

}  // namespace varnoke::sql
