// Execution of one MATCH query up to its unordered result objects: start set, expansion, WHERE
// conditions and function filters, binding, WITH stages, projection with grouping, LIMIT.
#pragma once

#include <vector>

#include "graph/expand.h"
#include "plan/row_expr.h"
#include "sql/match_query.h"

namespace varnoke::graph {

struct MatchResult {
  std::vector<json::Object> objects;
};

// Ordering is never applied here (the driver orders finished rows). Throws SqlError only for the
// expansion budget and for refused query shapes.
MatchResult execute_match(const Database& db, const sql::MatchQuery& query, ExpansionBudget& budget);

// The WITH-stage strategy; also runs queries without pattern elements.
MatchResult execute_stages(const Database& db, const sql::MatchQuery& query, ExpansionBudget& budget);

// One object per row; one over all rows when an item aggregates without GROUP BY (also over no
// rows); one per group with GROUP BY, in first-occurrence order.
std::vector<json::Object> project_match_rows(const sql::MatchQuery& query, std::span<const BindingRow> rows);

// Keeps the path rows whose last node passes every ST_DWITHIN filter (the driver refuses BM25 ones).
void apply_match_filters(const Database& db, std::span<const sql::MatchFilter> filters, std::vector<PathRow>& rows);
bool node_passes_filters(const Database& db, std::span<const sql::MatchFilter> filters, NodeId node);

}  // namespace varnoke::graph
