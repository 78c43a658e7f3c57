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

// The statements held between BEGIN and COMMIT, in arrival order, parameters already bound.
struct TxnBuffer {
  std::vector<sql::Statement> statements;
};

namespace stmt {

std::uint64_t execute_sql(Database& db, std::string_view text);
// $1 is the first parameter; the statement takes the values over.
std::uint64_t execute_sql_with_params(Database& db, std::string_view text, std::vector<json::Value> params);

// COMMIT runs its held statements through here. A failing held statement stops the COMMIT: those
// before it stay applied and logged, those after it are discarded.
std::uint64_t execute_statement(Database& db, sql::Statement statement);

}  // namespace stmt
}  // namespace varnoke
