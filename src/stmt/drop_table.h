// DROP TABLE [IF EXISTS] c, logged as one `drop_table` entry written before anything changes; the
// statement (logged_drop_table) and replay then run the same removal (apply/drop_table.h).
#pragma once

#include <cstdint>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// The number of nodes removed. A table exists when it is declared or has members (those a paged
// handle serves from its files included); a missing one is InvalidValue "table '{}' does not
// exist", or 0 with IF EXISTS, and nothing is logged.
std::uint64_t execute_drop_table(Database& db, const sql::Statement::DropTable& statement);

}  // namespace stmt
}  // namespace varnoke
