/*
 * Turns query text into a ResolvedQuery that holds either pipeline steps still to be run or rows
 * already computed. Text without parameters is tested for SHOW first; other text is parsed into a
 * plan. resolve_query hands a step plan on unexecuted, while run_graph_plan executes the graph
 * forms at once.
 */
#include "stmt/routing.h"

#include "common/unicode.h"
#include "graph/driver.h"
#include "graph/shortest.h"
#include "sql/char_class.h"
#include "sql/plan_cache.h"
#include "sql/sql_error.h"
#include "sql/statements.h"
#include "stmt/show.h"

namespace varnoke::stmt {

bool is_show_text(std::string_view text) {
  const std::string_view rest = sql::trim_unicode(text);
  std::size_t end = 0;
  while (end < rest.size()) {
    std::size_t next = end;
    if (unicode::is_whitespace(unicode::next_char(rest, next))) break;
    // Moves past a character only once it is known not to be white space: " Show tables" is
    // trimmed, then stops with `end` at 4. Empty text leaves an empty word, which is not SHOW.
    end = next;
  }
  return sql::equals_ignore_ascii_case(rest.substr(0, end), "show");
}

ResolvedQuery run_query(const Database& db, std::string_view text) {
  if (is_show_text(text)) return ResolvedQuery{{}, run_show(db, text), db};
  return resolve_query(db, sql::parse_query(text, {}));
}

ResolvedQuery run_query_with_params(const Database& db, std::string_view text, const std::vector<json::Value>& params) {
  return resolve_query(db, sql::parse_query_with_params(text, params));
}

std::vector<HitRow> run_graph_plan(const Database& db, const sql::QueryPlan& plan) {
  if (const auto* match = std::get_if<sql::QueryPlan::Match>(&plan.v)) {
    return graph::execute_match_stages(db, match->query);
  }
  if (const auto* arms = std::get_if<sql::QueryPlan::MatchUnion>(&plan.v)) {
    return graph::execute_match_union(db, arms->arms);
  }
  if (const auto* shortest = std::get_if<sql::QueryPlan::Shortest>(&plan.v)) {
    return graph::resolve_shortest(db, shortest->query);
  }
  // std::get throws std::bad_variant_access on a Steps plan, so a caller must sort that form out
  // first, as resolve_query does.
  return graph::execute_multi_from(db, std::get<sql::QueryPlan::MultiFrom>(plan.v).query);
}

ResolvedQuery resolve_query(const Database& db, sql::QueryPlan plan) {
  if (auto* steps = std::get_if<sql::QueryPlan::Steps>(&plan.v)) {
    return ResolvedQuery{std::move(steps->steps), std::nullopt, db};
  }
  return ResolvedQuery{{}, run_graph_plan(db, plan), db};
}

}  // namespace varnoke::stmt
