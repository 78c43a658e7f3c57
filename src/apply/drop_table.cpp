/*
 * Removes a collection node by node, then its ordered indexes, then its schema. The logged form
 * writes its entry first and uses the changed flag to settle the log if the removal throws part
 * way.
 */
#include "apply/drop_table.h"

#include <string>
#include <vector>

#include "common/hash.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "schema/table_schema.h"
#include "storage/wal_entry.h"

namespace varnoke {

std::vector<NodeId> collection_member_ids(const Database& db, std::string_view collection) {
  IdListView members = db.collection_members_of(seahash(collection));
  std::vector<NodeId> ids;
  if (members) ids.assign(members.ids().begin(), members.ids().end());
  return ids;
}

std::uint64_t drop_table(Database& db, std::string_view collection, bool* changed) {
  // The slugs are gathered before the first removal, because the removals change the membership
  // they are read from.
  std::vector<std::string> slugs = db.collect_slugs_of_ids(collection_member_ids(db, collection));
  WriteScope scope(db, {.defer_index = true});
  for (const std::string& slug : slugs) db.apply_remove(slug, changed);
  // From here on the indexes change.
  if (changed != nullptr) *changed = true;
  db.erase_collection_btrees(seahash(collection));
  db.take_schema(collection);
  scope.close();
  return slugs.size();
}

std::uint64_t logged_drop_table(Database& db, std::string_view collection, bool& changed) {
  // Taken before the append, so that settle_failed_log_change knows where the log ended without
  // this entry.
  const std::uint64_t log_before = db.log().size();
  db.wal_append(wal::DropTable{std::string(collection)});
  try {
    return drop_table(db, collection, &changed);
  } catch (...) {
    db.settle_failed_log_change(changed, log_before);
    throw;
  }
}

}  // namespace varnoke
