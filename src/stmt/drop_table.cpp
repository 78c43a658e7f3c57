#include "stmt/drop_table.h"

#include <string>
#include <vector>

#include "common/hash.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "sql/sql_error.h"
#include "stmt/view_names.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

namespace {

std::vector<NodeId> members_of(const Database& db, std::uint64_t hash) {
  IdListView members = db.collection_members_of(hash);
  std::vector<NodeId> ids;
  if (members) ids.assign(members.ids().begin(), members.ids().end());
  return ids;
}

}  // namespace

std::uint64_t drop_table(Database& db, std::string_view collection) {
  const std::uint64_t hash = seahash(collection);
  std::vector<std::string> slugs = db.collect_slugs_of_ids(members_of(db, hash));
  WriteScope scope(db, {.defer_index = true});
  for (const std::string& slug : slugs) db.apply_remove(slug);
  db.indexes.forget_search(collection);
  db.indexes.erase_collection_btrees(hash);
  db.indexes.take_schema(collection);
  scope.close();
  return slugs.size();
}

std::uint64_t execute_drop_table(Database& db, const sql::Statement::DropTable& statement) {
  const bool declared = db.indexes.schema(statement.collection) != nullptr;
  if (!declared && members_of(db, seahash(statement.collection)).empty()) {
    if (statement.if_exists) return 0;
    throw sql_error::invalid_value("table '" + statement.collection + "' does not exist");
  }
  db.wal_append(wal::DropTable{statement.collection});
  // A table made later under this name is no view's to replace.
  forget_view_collection(db, statement.collection);
  return drop_table(db, statement.collection);
}

}  // namespace varnoke::stmt
