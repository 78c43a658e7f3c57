// INSERT INTO c (cols) VALUES (row), (row), ...: every row is completed and checked before anything
// is stored, then all are stored in one write scope with one timestamp and one log sync.
#pragma once

#include <cstdint>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// Returns the number of rows of the statement. A row whose slug repeats an earlier row's replaces
// that row (the node is stored once). A failing row (schema check, missing key, an id another slug
// holds) stores nothing of the statement.
std::uint64_t execute_insert_many(Database& db, sql::Statement::InsertMany statement);

}  // namespace stmt
}  // namespace varnoke
