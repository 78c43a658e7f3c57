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

ResolvedQuery resolve_query(const Database& db, sql::QueryPlan plan) {
  if (auto* match = std::get_if<sql::QueryPlan::Match>(&plan.v)) {
    return ResolvedQuery{{}, graph::execute_match_stages(db, std::move(match->query)), db};
  }
  if (auto* arms = std::get_if<sql::QueryPlan::MatchUnion>(&plan.v)) {
    return ResolvedQuery{{}, graph::execute_match_union(db, std::move(arms->arms)), db};
  }
  if (auto* shortest = std::get_if<sql::QueryPlan::Shortest>(&plan.v)) {
    return ResolvedQuery{{}, graph::resolve_shortest(db, std::move(shortest->query)), db};
  }
  if (auto* multi = std::get_if<sql::QueryPlan::MultiFrom>(&plan.v)) {
    return ResolvedQuery{{}, graph::execute_multi_from(db, multi->query), db};
  }
  auto& steps = std::get<sql::QueryPlan::Steps>(plan.v);
  return ResolvedQuery{std::move(steps.steps), std::nullopt, db};
}

}  // namespace varnoke::stmt
