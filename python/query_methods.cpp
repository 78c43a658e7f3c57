// Query methods of DB: prepare keeps the checked token list of a query text; it is parsed again on
// every run.
#include <utility>
#include <vector>

#include "methods.h"
#include "sql/lexer.h"
#include "sql/query.h"
#include "types.h"

namespace varnoke::py::db_methods {

Ref prepare(Call& call) {
  std::string_view text = call.str(0);
  call.db();
  std::vector<sql::Token> tokens = sql::tokenize_sql(text);
  sql::check_query_nesting(tokens);
  return make_prepared_query(std::move(tokens));
}

}  // namespace varnoke::py::db_methods
