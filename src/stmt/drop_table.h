// DROP TABLE [IF EXISTS] c: every node of the collection (with its edges, vectors and index
// entries), its ordered indexes and its declared schema. Logged as one `drop_table` entry, written
// before anything changes; replay runs the same removal.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// The number of nodes removed. A table exists when it is declared or has members (those a paged
// handle serves from its files included); a missing one is InvalidValue "table '{}' does not
// exist", or 0 with IF EXISTS, and nothing is logged.
std::uint64_t execute_drop_table(Database& db, const sql::Statement::DropTable& statement);

// The removal itself; logs nothing and never fails.
std::uint64_t drop_table(Database& db, std::string_view collection);

}  // namespace stmt
}  // namespace varnoke
