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
  db.wal_append(wal::DropTable{statement.collection});
  // A table made later under this name is no view's to replace.
  forget_view_collection(db, statement.collection);
  return drop_table(db, statement.collection);
}

}  // namespace varnoke::stmt
