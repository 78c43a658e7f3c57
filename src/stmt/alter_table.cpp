#include "stmt/alter_table.h"

#include <new>

#include "apply/alter_table.h"
#include "core/database.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

std::uint64_t execute_alter_table(Database& db, const sql::Statement::AlterTable& statement) {
  db.wal_append(wal::AlterTable{statement.collection, statement.op.to_json()});
  try {
    return alter_table(db, statement.collection, statement.op);
  } catch (const std::bad_alloc&) {
    // The entry stays, as a refused change's does (replay refuses that alike): a reopen carries the
    // change out whole, while memory may hold none or part of it, so the handle takes no change.
    db.log.mark_failed();
    throw;
  }
}

}  // namespace varnoke::stmt
