// EXPLAIN and EXPLAIN ANALYZE of a query text: one row per step of the compiled pipeline (label,
// detail, position, and "index": "btree" where an ordered index serves the step), and for ANALYZE,
// on the rows of the steps whose route the run settled (exec/access_path.h, RanRoute), "route"
// saying how each ran, and a last row with the number of rows the query returned and the time it
// took. Only queries are explained: a data statement does not parse as a query, so it is never
// run. Neither form writes.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

class Database;

namespace stmt {

// Parses without parameters and runs nothing. Throws the front end's SqlError.
std::vector<HitRow> explain_plan(const Database& db, std::string_view text);
// The rows of a step pipeline, as explain_plan gives them for a query that compiles to it (set
// steps, which no query text makes, included).
std::vector<HitRow> explain_steps(const Database& db, std::span<const Step> steps);
// Runs the query through the ordinary query road (SHOW texts included), then explains it.
std::vector<HitRow> explain_analyze(const Database& db, std::string_view text);

}  // namespace stmt
}  // namespace varnoke
