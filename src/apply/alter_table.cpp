/*
 * Carries out ALTER TABLE on a table's schema, its stored documents and its indexes. A statement
 * is dispatched to one function per kind of change, and these follow a common order: check the
 * names, build any new document texts in memory, call `checked`, and then change the schema,
 * documents and indexes. Errors in the checks or the planning therefore leave both the data and
 * the log as they were. The logging entry point uses the `checked` call to append its write-ahead
 * entry between planning and change.
 */
#include "apply/alter_table.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/index_build.h"
#include "core/write_scope.h"
#include "schema/alter.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

// Called once an operation has passed its checks and built its new texts, before it changes
// anything: the statement logs its entry there.
using Checked = std::function<void()>;

// One planned put. Both strings are owned copies, so they stay valid while the puts change the
// nodes they were read from.
struct Rewrite {
  std::string slug;
  std::string text;
};

SqlError table_missing(std::string_view table) {
  return sql_error::invalid_value("table '" + std::string(table) + "' does not exist");
}
SqlError column_missing(std::string_view column, std::string_view table) {
  return sql_error::invalid_value("column '" + std::string(column) + "' does not exist in '" + std::string(table) +
                                  "'");
}
SqlError column_exists(std::string_view column, std::string_view table) {
  return sql_error::invalid_value("column '" + std::string(column) + "' already exists in '" + std::string(table) +
                                  "'");
}

// The reference is to the database's own schema, so an edit through it takes effect at once;
// callers finish their checks and call `checked` first.
TableSchema& schema_of(Database& db, std::string_view table) {
  TableSchema* schema = db.edit_schema(table);
  if (schema == nullptr) throw table_missing(table);
  return *schema;
}

// Gives end() when no field has exactly this name. Adding or erasing a field invalidates the
// iterator.
std::vector<FieldDef>::iterator find_column(TableSchema& schema, std::string_view name) {
  return std::find_if(schema.fields.begin(), schema.fields.end(), [&](const FieldDef& f) { return f.name == name; });
}

// The member lists of the index declarations that name single fields.
std::vector<std::vector<std::string>*> field_lists(IndexHint& hint) {
  // The pointers lead into `hint` itself, so a name erased or replaced through them changes the
  // schema's declarations.
  return {&hint.range, &hint.hash, &hint.fulltext, &hint.bm25, &hint.spatial, &hint.vector};
}

// Range and hash declarations count alike here, as a renamed column or table has its B-tree
// rebuilt for either.
bool ordered_index_declared(const TableSchema& schema, std::string_view field) {
  return string_list_contains(field, schema.indexes.range) || string_list_contains(field, schema.indexes.hash);
}

// The new text of every member document that `change` alters, built before anything is stored. A
// document that cannot be written again stops the statement here, with nothing changed.
std::vector<Rewrite> plan_rewrites(const Database& db, std::string_view table,
                                   const std::function<bool(json::Object&)>& change) {
  std::vector<Rewrite> rewrites;
  IdListView members = db.collection_members_of(seahash(table));
  // A table without a member list has nothing to rewrite, which is not an error.
  if (!members) return rewrites;
  for (NodeId id : members.ids()) {
    NodeView node = db.node_data(id);
    std::optional<json::Value> payload = node ? db.node_payload_value(id) : std::nullopt;
    // Nodes without a payload, payloads that are not objects and documents for which `change`
    // returns false are left out, so the size of the result is the number of documents altered.
    if (!payload || !payload->is_object() || !change(payload->as_object())) continue;
    try {
      rewrites.push_back(Rewrite{std::string(node->slug), json::to_string(*payload)});
    } catch (const JsonError& e) {
      throw json_error_to_sql_error(e);
    }
  }
  return rewrites;
}

// Stores the new texts as they are (no system field changes); a put keeps every index of the
// document in step, and a changed `_collection` moves the node to that collection's members.
void store_rewrites(Database& db, const std::vector<Rewrite>& rewrites) {
  WriteScope scope(db, {.defer_index = true});
  for (const Rewrite& rewrite : rewrites) db.apply_put(rewrite.slug, rewrite.text);
  scope.close();
}

// Changes the schema alone: stored documents are not given the new member, so the affected count
// is 0.
std::uint64_t add_column(Database& db, std::string_view table, const AlterTableOp::AddColumn& op,
                         const Checked& checked) {
  TableSchema& schema = schema_of(db, table);
  if (find_column(schema, op.def.name) != schema.fields.end()) throw column_exists(op.def.name, table);
  checked();
  schema.fields.push_back(op.def);
  return 0;
}

// Removes the column from the schema, its index declarations and the documents holding it. The
// count is of rewritten documents: if 2 of 3 have the member, the result is 2.
std::uint64_t drop_column(Database& db, std::string_view table, const AlterTableOp::DropColumn& op,
                          const Checked& checked) {
  TableSchema& schema = schema_of(db, table);
  auto column = find_column(schema, op.name);
  if (column == schema.fields.end()) {
    // Returns before `checked`, so dropping an absent column with IF EXISTS writes no log entry.
    if (op.if_exists) return 0;
    throw column_missing(op.name, table);
  }
  std::vector<Rewrite> rewrites = plan_rewrites(db, table, [&](json::Object& doc) { return doc.erase(op.name); });
  // Both flags must be read before the name is erased from the declaration lists below, or the
  // rebuilds at the end would be skipped.
  const bool fulltext = string_list_contains(op.name, schema.indexes.fulltext);
  const bool bm25 = string_list_contains(op.name, schema.indexes.bm25);
  checked();
  schema.fields.erase(column);
  for (std::vector<std::string>* list : field_lists(schema.indexes)) std::erase(*list, op.name);
  drop_btree_index(db, table, op.name);
  store_rewrites(db, rewrites);
  // These two indexes are addressed by field name without a table, so they are rebuilt after the
  // rewrites, when the documents no longer hold the member, instead of being dropped like the
  // table's B-tree.
  if (fulltext && db.indexes().gin(op.name) != nullptr) rebuild_gin_index(db, op.name);
  if (bm25) rebuild_bm25_index(db, op.name);
  return rewrites.size();
}

// Renames the column in the schema, the index declarations and the documents. Documents without
// the old member are not rewritten or counted.
std::uint64_t rename_column(Database& db, std::string_view table, const AlterTableOp::RenameColumn& op,
                            const Checked& checked) {
  TableSchema& schema = schema_of(db, table);
  auto column = find_column(schema, op.old_name);
  if (column == schema.fields.end()) throw column_missing(op.old_name, table);
  if (find_column(schema, op.new_name) != schema.fields.end()) throw column_exists(op.new_name, table);
  std::vector<Rewrite> rewrites = plan_rewrites(db, table, [&](json::Object& doc) {
    json::Value* value = doc.find(op.old_name);
    if (value == nullptr) return false;
    // The value is moved out before the erase, which would destroy it: renaming "a" to "b" turns
    // {"a":1} into {"b":1}.
    json::Value moved = std::move(*value);
    doc.erase(op.old_name);
    doc.set(op.new_name, std::move(moved));
    return true;
  });
  // Asked under the old name, so this has to come before the declaration lists are renamed.
  const bool ordered = ordered_index_declared(schema, op.old_name);
  checked();
  column->name = op.new_name;
  for (std::vector<std::string>* list : field_lists(schema.indexes))
    std::replace(list->begin(), list->end(), op.old_name, op.new_name);
  store_rewrites(db, rewrites);
  drop_btree_index(db, table, op.old_name);
  // Must follow the rewrites, since the index is built under the new name and the documents carry
  // that name only once they are stored.
  if (ordered) rebuild_btree_index(db, table, op.new_name);
  return rewrites.size();
}

// Moves the schema to the new name and rewrites `_collection` in the member documents, which moves
// their nodes as they are put.
std::uint64_t rename_table(Database& db, std::string_view table, const AlterTableOp::RenameTable& op,
                           const Checked& checked) {
  // Checked first, so renaming an existing table to its own name is refused as already existing.
  if (db.indexes().schema(op.new_name) != nullptr) {
    throw sql_error::invalid_value("table '" + op.new_name + "' already exists");
  }
  if (db.indexes().schema(table) == nullptr) throw table_missing(table);
  IdListView members = db.collection_members_of(seahash(table));
  // Counted from the member list before the puts move nodes out of it; documents skipped in
  // planning are included.
  const std::uint64_t moved =
      members ? static_cast<std::uint64_t>(std::distance(members.ids().begin(), members.ids().end())) : 0;
  std::vector<Rewrite> rewrites = plan_rewrites(db, table, [&](json::Object& doc) {
    doc.set("_collection", json::Value(op.new_name));
    return true;
  });
  checked();
  TableSchema schema = std::move(*db.take_schema(table));
  schema.collection = op.new_name;
  // The indexed field names are copied out here because the schema is moved into the database just
  // below.
  std::vector<std::string> ordered = schema.indexes.range;
  ordered.insert(ordered.end(), schema.indexes.hash.begin(), schema.indexes.hash.end());
  db.set_schema(std::move(schema));
  // B-trees are kept under the hash of the table name, so the old ones are erased and new ones
  // built under the new name once the documents have moved.
  db.erase_collection_btrees(seahash(table));
  store_rewrites(db, rewrites);
  for (const std::string& field : ordered) rebuild_btree_index(db, op.new_name, field);
  return moved;
}

// Stored documents keep their values as they are; only the declared type changes, so the count is
// 0.
std::uint64_t alter_column_type(Database& db, std::string_view table, const AlterTableOp::AlterColumnType& op,
                                const Checked& checked) {
  TableSchema& schema = schema_of(db, table);
  auto column = find_column(schema, op.name);
  if (column == schema.fields.end()) throw column_missing(op.name, table);
  checked();
  column->ty = op.ty;
  // The rebuild comes after the new type is set, so it runs against the changed schema.
  if (string_list_contains(op.name, schema.indexes.range)) {
    drop_btree_index(db, table, op.name);
    rebuild_btree_index(db, table, op.name);
  }
  return 0;
}

}  // namespace

// Runs the change that `op` holds. `checked` may throw, which stops the statement before anything
// is altered.
std::uint64_t alter_table(Database& db, std::string_view collection, const AlterTableOp& op, const Checked& checked) {
  return std::visit(
      [&](const auto& change) -> std::uint64_t {
        using T = std::decay_t<decltype(change)>;
        // A new kind of change needs its own branch here: a type matching none would reach the end
        // of the lambda without returning a value.
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) return add_column(db, collection, change, checked);
        if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) return drop_column(db, collection, change, checked);
        if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>)
          return rename_column(db, collection, change, checked);
        if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>)
          return rename_table(db, collection, change, checked);
        if constexpr (std::is_same_v<T, AlterTableOp::AlterColumnType>)
          return alter_column_type(db, collection, change, checked);
      },
      op.v);
}

// Applies the change with an empty `checked`, so no log entry is written.
std::uint64_t alter_table(Database& db, std::string_view collection, const AlterTableOp& op) {
  return alter_table(db, collection, op, [] {});
}

// Appends the log entry from within `checked`, so a refused statement leaves none and the entry
// precedes the change it describes.
std::uint64_t logged_alter_table(Database& db, std::string_view collection, const AlterTableOp& op) {
  bool logged = false;
  try {
    return alter_table(db, collection, op, [&] {
      db.wal_append(wal::AlterTable{std::string(collection), op.to_json()});
      // Set only once the append has returned, so running out of memory during the append itself
      // does not count as logged.
      logged = true;
    });
  } catch (const std::bad_alloc&) {
    // Before the entry the change was only planned; after it, memory may hold none or part of it.
    if (logged) db.mark_log_failed();
    throw;
  }
}

}  // namespace varnoke
