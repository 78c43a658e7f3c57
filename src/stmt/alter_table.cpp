/*
 * Hands the parsed table name and operation to logged_alter_table and returns its result
 * unchanged.
 */
#include "stmt/alter_table.h"

#include "apply/alter_table.h"
#include "core/database.h"

namespace varnoke::stmt {

std::uint64_t execute_alter_table(Database& db, const sql::Statement::AlterTable& statement) {
  return logged_alter_table(db, statement.collection, statement.op);
}

}  // namespace varnoke::stmt
