#include "stmt/drop_table.h"

#include "apply/drop_table.h"
#include "core/database.h"
#include "sql/sql_error.h"
#include "stmt/view_names.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

std::uint64_t execute_drop_table(Database& db, const sql::Statement::DropTable& statement) {
  const bool declared = db.indexes.schema(statement.collection) != nullptr;
  if (!declared && collection_member_ids(db, statement.collection).empty()) {
    if (statement.if_exists) return 0;
    throw sql_error::invalid_value("table '" + statement.collection + "' does not exist");
  }
  const std::uint64_t log_before = db.log.size();
  db.wal_append(wal::DropTable{statement.collection});
  bool changed = false;
  std::uint64_t dropped = 0;
  try {
    dropped = drop_table(db, statement.collection, &changed);
  } catch (...) {
    // Nothing dropped: the entry goes too, and a view's table stays its view's. Dropped in part:
    // the log holds the whole drop, which a reopen carries out, and the handle takes no further
    // change.
    db.log.settle_failed_change(changed, log_before);
    if (changed) forget_view_collection(db, statement.collection);
    throw;
  }
  // A table made later under this name is no view's to replace.
  forget_view_collection(db, statement.collection);
  return dropped;
}

}  // namespace varnoke::stmt
