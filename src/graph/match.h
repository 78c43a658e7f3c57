// Execution of one MATCH query up to its unordered result objects: start set, expansion, WHERE
// conditions and function filters, binding, WITH stages, projection with grouping, LIMIT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/access_path.h"
#include "graph/expand.h"
#include "plan/row_expr.h"
#include "plan/score_eval.h"
#include "sql/match_query.h"

namespace varnoke::graph {

struct MatchRoute;

struct MatchResult {
  std::vector<json::Object> objects;
};

// The ordering and limit the driver applies to the finished rows.
struct TopRows {
  std::string column;
  bool ascending = true;
  std::uint64_t limit = 0;
};

// Ordering is left to the driver, which orders finished rows; `top`, when given, lets a route
// return just the rows that ordering and limit keep, in their order. Throws SqlError only for the
// expansion budget and for refused query shapes.
MatchResult execute_match(const Database& db, const sql::MatchQuery& query, ExpansionBudget& budget,
                          const TopRows* top = nullptr);

// The path rows from `starts` that pass every condition and filter of the query but the route's start
// conditions, which the starts passed already: the matches the row form binds, with their paths
// recorded. Without pattern elements, a row for each start. `route`: the query's, as
// choose_graph_route places it.
std::vector<PathRow> matched_paths(const Database& db, const sql::MatchQuery& query, const MatchRoute& route,
                                   std::span<const NodeId> starts, ExpansionBudget& budget);

// Whether execute_match runs the query by a route that narrows the nodes of a condition through an
// ordered index.
bool match_runs_narrowed(const Database& db, const sql::MatchQuery& query);

// The variable execute_match starts the walk from when it walks the chain from its other end; none
// when it starts from the query's own start.
std::optional<std::string> match_turned_start(const Database& db, const sql::MatchQuery& query);

// The WITH-stage strategy; also runs queries without pattern elements. `filter_bm25`: the BM25
// indexes of the query's filters (its route's).
MatchResult execute_stages(const Database& db, const sql::MatchQuery& query,
                           std::span<const Bm25FieldIndex> filter_bm25, ExpansionBudget& budget);

// One object per row; one over all rows when an item aggregates without GROUP BY (also over no
// rows); one per group with GROUP BY, in first-occurrence order.
std::vector<json::Object> project_match_rows(const sql::MatchQuery& query, std::span<const BindingRow> rows);

// The function filters of one run (BM25 comparisons, ST_DWITHIN); each BM25 (field, query) pair is
// scored once, when the filters are made, in the index `bm25` (the route's) names for the field. A
// node scores 0 for a field without a BM25 index.
class MatchFilters {
 public:
  MatchFilters(const Database& db, std::span<const sql::MatchFilter> filters, std::span<const Bm25FieldIndex> bm25);
  bool passes(NodeId node) const;

 private:
  const Database& db_;
  std::span<const sql::MatchFilter> filters_;
  Bm25ScoreMap bm25_;
};

// Keeps the path rows whose last node passes every filter.
void apply_match_filters(const Database& db, std::span<const sql::MatchFilter> filters,
                         std::span<const Bm25FieldIndex> bm25, std::vector<PathRow>& rows);

}  // namespace varnoke::graph
