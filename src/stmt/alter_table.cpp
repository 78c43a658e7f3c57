#include "stmt/alter_table.h"

#include "apply/alter_table.h"
#include "core/database.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

std::uint64_t execute_alter_table(Database& db, const sql::Statement::AlterTable& statement) {
  const std::uint64_t log_before = db.log.size();
  db.wal_append(wal::AlterTable{statement.collection, statement.op.to_json()});
  bool changed = false;
  try {
    return alter_table(db, statement.collection, statement.op, &changed);
  } catch (...) {
    // Refused or stopped before any change: the entry goes too. Changed in part: the log holds the
    // whole change, which a reopen carries out, and the handle takes no further change.
    db.log.settle_failed_change(changed, log_before);
    throw;
  }
}

}  // namespace varnoke::stmt
