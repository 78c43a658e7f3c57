// MATCH queries grouped by values of pattern nodes, projected from counted node tuples instead of
// one binding row per path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/safe_hash.h"
#include "graph/expand.h"
#include "sql/match_query.h"

namespace varnoke::graph {

using VariablePositions = SafeHashMap<std::string, std::size_t>;

// With GROUP BY pairs and items that read only the values (fields or whole values) of the start
// node and the pattern nodes,
// COUNT(*) and NOW(): the rows reduce to the distinct tuples of the nodes those variables bind,
// counted, in the order they first occur, and each group is projected from its first tuple. That
// gives the groups, their order and their values of the general projection. None for any other
// query; the caller has applied every condition already.
std::optional<std::vector<json::Object>> project_node_tuple_groups(const Database& db, const sql::MatchQuery& q,
                                                                   const VariablePositions& pos,
                                                                   std::span<const PathRow> rows);

}  // namespace varnoke::graph
