// MATCH aggregates evaluated over path rows with one accumulator per item and group, instead of a
// binding row per path.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "graph/expand.h"
#include "graph/tuple_groups.h"
#include "sql/match_query.h"

namespace varnoke::graph {

// Items that aggregate (COUNT(*), COUNT(DISTINCT), SUM, AVG, MIN, MAX) besides NOW() and, with
// GROUP BY, the grouped fields themselves, all reading fields of pattern nodes only: each row binds
// just those fields of its nodes, one row at a time, and the result objects are those of the general
// projection. None for any other query; the caller has applied every condition already.
std::optional<std::vector<json::Object>> project_lean(const Database& db, const sql::MatchQuery& q,
                                                      const VariablePositions& pos, std::span<const PathRow> rows);

}  // namespace varnoke::graph
