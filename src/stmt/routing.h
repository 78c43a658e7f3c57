// The first step of every query: route the text (SHOW texts to their handler, everything else to the
// query parser) and resolve the parsed plan into what the pipeline executor runs.
#pragma once

#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "exec/rows.h"
#include "sql/query.h"

namespace varnoke::stmt {

// A text whose first word is SHOW (any ASCII letter case, ended by Unicode white space or the end)
// is a SHOW statement; every other text is parsed as a query without parameters.
ResolvedQuery run_query(const Database& db, std::string_view text);
// Parses with a copy of `params` (or binds them into the pipeline remembered for the text, see
// sql/plan_cache.h); no SHOW routing on this road.
ResolvedQuery run_query_with_params(const Database& db, std::string_view text, const std::vector<json::Value>& params);
// Never fails.
ResolvedQuery resolve_query(const Database& db, sql::QueryPlan plan);
// The rows of a plan of the MATCH forms (every form but a step pipeline), read in place: a
// remembered plan runs without a copy.
std::vector<HitRow> run_graph_plan(const Database& db, const sql::QueryPlan& plan);

// True when the first word of `text` is SHOW.
bool is_show_text(std::string_view text);

}  // namespace varnoke::stmt
