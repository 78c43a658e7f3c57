#include "stmt/drop_table.h"

#include "apply/drop_table.h"
#include "core/database.h"
#include "sql/sql_error.h"
#include "stmt/view_names.h"

namespace varnoke::stmt {

std::uint64_t execute_drop_table(Database& db, const sql::Statement::DropTable& statement) {
  const bool declared = db.indexes().schema(statement.collection) != nullptr;
  if (!declared && collection_member_ids(db, statement.collection).empty()) {
    if (statement.if_exists) return 0;
    throw sql_error::invalid_value("table '" + statement.collection + "' does not exist");
  }
  bool changed = false;
  std::uint64_t dropped = 0;
  try {
    dropped = logged_drop_table(db, statement.collection, changed);
  } catch (...) {
    // Nothing dropped: a view's table stays its view's. Dropped in part: the log holds the whole
    // drop, which a reopen carries out.
    if (changed) forget_view_collection(db, statement.collection);
    throw;
  }
  // A table made later under this name is no view's to replace.
  forget_view_collection(db, statement.collection);
  return dropped;
}

}  // namespace varnoke::stmt
