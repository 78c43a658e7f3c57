#include "stmt/alter_table.h"

#include "apply/alter_table.h"
#include "core/database.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

std::uint64_t execute_alter_table(Database& db, const sql::Statement::AlterTable& statement) {
  db.wal_append(wal::AlterTable{statement.collection, statement.op.to_json()});
  return alter_table(db, statement.collection, statement.op);
}

}  // namespace varnoke::stmt
