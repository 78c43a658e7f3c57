// Query and statement methods of DB: query and query_prepared run SELECT texts into Hit lists
// (query reuses the pipelines and graph plans of texts it ran before without parameters; stored payload texts are
// made compact when a hit's payload is read), prepare keeps the
// checked token list of a query text (with the plan of its last run, see sql::PreparedPlan), and execute runs one
// mutating statement and returns its affected-row count. Each of them stops at Ctrl-C (KeyboardInterrupt) where the
// engine can stop without a change half made.
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/database.h"
#include "exec/rows.h"
#include "graph/driver.h"
#include "interrupts.h"
#include "methods.h"
#include "sql/lexer.h"
#include "sql/plan_cache.h"
#include "sql/query.h"
#include "stmt/dispatch.h"
#include "stmt/explain.h"
#include "stmt/routing.h"
#include "stmt/show.h"
#include "types.h"

namespace varnoke::py::db_methods {

namespace {

// The hits of a graph plan. A MATCH query's result objects are written out as they are, with no
// rows made of them first.
Ref graph_hits(const Database& db, const sql::QueryPlan& plan) {
  if (const auto* match = std::get_if<sql::QueryPlan::Match>(&plan.v)) {
    return object_hit_list(graph::match_objects(db, match->query));
  }
  return hit_list(stmt::run_graph_plan(db, plan));
}

// The hits of a plan, its rows read in place.
Ref plan_hits(const Database& db, const sql::QueryPlan& plan) {
  if (const auto* steps = std::get_if<sql::QueryPlan::Steps>(&plan.v)) {
    return hit_list(execute_steps(db, steps->steps, PayloadTexts::Stored));
  }
  return graph_hits(db, plan);
}

// A text without parameters runs its remembered pipeline or graph plan when it has one; otherwise
// it is routed and parsed, and a text that parsed into a pipeline or a graph plan is remembered.
Ref parameterless_hits(const Database& db, std::string_view text) {
  if (std::shared_ptr<const StepList> steps = sql::find_query_steps(text)) {
    return hit_list(execute_steps(db, *steps, PayloadTexts::Stored));
  }
  if (std::shared_ptr<const sql::QueryPlan> plan = sql::find_graph_plan(text)) return graph_hits(db, *plan);
  if (stmt::is_show_text(text)) return hit_list(execute_pipeline(stmt::run_query(db, text)));
  sql::QueryPlan plan = sql::parse_query(text, {});
  auto* parsed_steps = std::get_if<sql::QueryPlan::Steps>(&plan.v);
  if (parsed_steps == nullptr) {
    auto kept = std::make_shared<const sql::QueryPlan>(std::move(plan));
    sql::remember_graph_plan(text, kept);
    return graph_hits(db, *kept);
  }
  auto steps = std::make_shared<const StepList>(std::move(parsed_steps->steps));
  sql::remember_query_steps(text, steps);
  return hit_list(execute_steps(db, *steps, PayloadTexts::Stored));
}

}  // namespace

Ref query(Call& call) {
  std::string_view text = call.str(0);
  // A remembered nearest-neighbour text with its one vector: the vector goes straight in.
  if (std::optional<std::vector<float>> vector = sole_float_vector_param(call.arg(1))) {
    if (std::optional<StepList> steps = sql::vector_near_steps(text, std::move(*vector))) {
      Interruptible interruptible(call);
      return hit_list(execute_steps(call.db(), *steps, PayloadTexts::Stored));
    }
  }
  std::optional<std::vector<json::Value>> params = call.params(1);
  const Database& db = call.db();
  Interruptible interruptible(call);
  if (!params) return parameterless_hits(db, text);
  return hit_list(execute_pipeline(stmt::run_query_with_params(db, text, *params), PayloadTexts::Stored));
}

Ref explain(Call& call) {
  std::string_view text = call.str(0);
  const bool analyze = call.flag(1);
  const Database& db = call.db();
  Interruptible interruptible(call);
  return hit_list(analyze ? stmt::explain_analyze(db, text) : stmt::explain_plan(db, text));
}

Ref show(Call& call) {
  std::string_view text = call.str(0);
  const Database& db = call.db();
  Interruptible interruptible(call);
  return hit_list(stmt::run_show(db, text));
}

Ref prepare(Call& call) {
  std::string_view text = call.str(0);
  call.db();
  std::vector<sql::Token> tokens = sql::tokenize_sql(text);
  sql::check_query_nesting(tokens);
  return make_prepared_query(std::move(tokens));
}

Ref query_prepared(Call& call) {
  sql::PreparedPlan& prepared = call.prepared(0);
  std::optional<std::vector<json::Value>> params = call.params(1);
  const Database& db = call.db();
  Interruptible interruptible(call);
  return plan_hits(db, *prepared.plan(params ? std::move(*params) : std::vector<json::Value>()));
}

Ref execute(Call& call) {
  std::string_view text = call.str(0);
  std::optional<std::vector<json::Value>> params = call.params(1);
  Database& db = call.db();
  stmt::Session& session = call.session();
  Interruptible interruptible(call);
  return new_u64(params ? stmt::execute_sql_with_params(db, session, text, std::move(*params))
                        : stmt::execute_sql(db, session, text));
}

}  // namespace varnoke::py::db_methods
