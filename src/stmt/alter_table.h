// ALTER TABLE: the statement is logged as one `alter_table` entry before it runs (also when it then
// fails); replay applies the same change again (apply/alter_table.h), so the rewrites are never
// logged one by one.
#pragma once

#include <cstdint>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

std::uint64_t execute_alter_table(Database& db, const sql::Statement::AlterTable& statement);

}  // namespace stmt
}  // namespace varnoke
