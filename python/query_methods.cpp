// Query and statement methods of DB: query and query_prepared run SELECT texts into Hit lists,
// prepare keeps the checked token list of a query text (parsed again on every run), and execute
// runs one mutating statement and returns its affected-row count.
#include <utility>
#include <vector>

#include "core/database.h"
#include "exec/rows.h"
#include "methods.h"
#include "sql/lexer.h"
#include "sql/query.h"
#include "stmt/dispatch.h"
#include "stmt/routing.h"
#include "types.h"

namespace varnoke::py::db_methods {

Ref query(Call& call) {
  std::string_view text = call.str(0);
  std::optional<std::vector<json::Value>> params = call.params(1);
  const Database& db = call.db();
  ResolvedQuery resolved = params ? stmt::run_query_with_params(db, text, *params) : stmt::run_query(db, text);
  return hit_list(execute_pipeline(std::move(resolved)));
}

Ref prepare(Call& call) {
  std::string_view text = call.str(0);
  call.db();
  std::vector<sql::Token> tokens = sql::tokenize_sql(text);
  sql::check_query_nesting(tokens);
  return make_prepared_query(std::move(tokens));
}

Ref query_prepared(Call& call) {
  const std::vector<sql::Token>& tokens = call.prepared(0);
  std::optional<std::vector<json::Value>> params = call.params(1);
  const Database& db = call.db();
  sql::QueryPlan plan = sql::build_query_plan(tokens, params ? std::move(*params) : std::vector<json::Value>());
  return hit_list(execute_pipeline(stmt::resolve_query(db, std::move(plan))));
}

Ref execute(Call& call) {
  std::string_view text = call.str(0);
  std::optional<std::vector<json::Value>> params = call.params(1);
  Database& db = call.db();
  return new_u64(params ? stmt::execute_sql_with_params(db, text, std::move(*params)) : stmt::execute_sql(db, text));
}

}  // namespace varnoke::py::db_methods
