// The entry of every mutating SQL text: parse one statement, then act at once (BEGIN, COMMIT,
// ROLLBACK, COMPACT, SET), hold it while a transaction is open, or execute it. Results are affected
// row counts; failures are SqlError.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

class Session;

// `session` is the handle's own: the open transaction and the view definitions.
std::uint64_t execute_sql(Database& db, Session& session, std::string_view text);
// $1 is the first parameter; the statement takes the values over.
std::uint64_t execute_sql_with_params(Database& db, Session& session, std::string_view text,
                                      std::vector<json::Value> params);

// COMMIT runs its held statements through here. A failing held statement stops the COMMIT, which
// is then taken back whole: nothing of its statements stays applied or logged.
std::uint64_t execute_statement(Database& db, Session& session, sql::Statement statement);

}  // namespace stmt
}  // namespace varnoke
