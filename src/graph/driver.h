// The entry of the MATCH forms: one query (row form or graph form) and UNIONs of queries, with
// DISTINCT, ORDER BY and LIMIT applied to the finished rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "exec/hit_row.h"
#include "sql/match_query.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

// The result objects of one query, one per row; the graph form gives one object
// {"edges": [...], "nodes": [...]}. Throws SqlError for the expansion budget and refused shapes.
std::vector<json::Object> match_objects(const Database& db, const sql::MatchQuery& query);

// The same as rows with an empty slug whose value is the result object.
std::vector<HitRow> execute_match_stages(const Database& db, const sql::MatchQuery& query);

// Whether the route the query runs by narrows the nodes of a condition through an ordered index.
bool match_narrows_by_index(const Database& db, const sql::MatchQuery& query);

// The variable the route starts walking from when that is not the query's start (the chain walked
// from its other end); none otherwise.
std::optional<std::string> match_walk_start(const Database& db, const sql::MatchQuery& query);

// Each arm's rows in the order of the arms, every row whose JSON text was already seen dropped.
std::vector<HitRow> execute_match_union(const Database& db, std::span<const sql::MatchQuery> arms);

}  // namespace varnoke::graph
