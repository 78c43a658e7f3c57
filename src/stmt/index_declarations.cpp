/*
 * Keeps a table's declared index fields and its ordered indexes in step. Creating checks the
 * method, finds or makes the table's schema, extends the list that belongs to the method and then
 * builds. Dropping checks the method too, but never makes a schema, and touches the index only
 * after a declaration was really removed.
 */
#include "stmt/index_declarations.h"

#include <algorithm>

#include "core/database.h"
#include "core/index_build.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "stmt/support.h"

namespace varnoke::stmt {

namespace {

bool is_built(sql::IndexMethod method) {
  return method == sql::IndexMethod::Btree || method == sql::IndexMethod::Hash;
}

// The declaration list of an ordered-index method.
std::vector<std::string>& declaration_list(IndexHint& hint, sql::IndexMethod method) {
  // Everything but hash lands in the range list, so callers must refuse unsupported methods first.
  return method == sql::IndexMethod::Hash ? hint.hash : hint.range;
}

TableSchema& schema_of(Database& db, std::string_view collection) {
  // The returned reference points into the stored schema, so changes to its lists take effect
  // there directly.
  if (TableSchema* found = db.indexes.schema(collection)) return *found;
  TableSchema schema;
  schema.collection = std::string(collection);
  schema.indexes = IndexHint::table_default();
  return db.indexes.set_schema(std::move(schema));
}

}  // namespace

void require_index_method_built(sql::IndexMethod method, std::string_view statement) {
  if (is_built(method)) return;
  throw sql_error::invalid_value(std::string(statement) + " USING " + std::string(sql::index_method_name(method)) +
                                 " is not supported yet");
}

void create_index(Database& db, std::string_view collection, sql::IndexMethod method,
                  const std::vector<std::string>& fields) {
  require_index_method_built(method, "CREATE INDEX");
  std::vector<std::string>& list = declaration_list(schema_of(db, collection).indexes, method);
  for (const std::string& field : fields) {
    if (!string_list_contains(field, list)) list.push_back(field);
  }
  // Runs over all given fields, including those already declared, so repeating a declaration
  // rebuilds its index.
  for (const std::string& field : fields) rebuild_btree_index(db, collection, field);
}

bool drop_index(Database& db, std::string_view collection, sql::IndexMethod method, std::string_view field) {
  require_index_method_built(method, "DROP INDEX");
  TableSchema* found = db.indexes.schema(collection);
  if (found == nullptr) return false;
  std::vector<std::string>& list = declaration_list(found->indexes, method);
  auto removed = std::remove(list.begin(), list.end(), field);
  // An undeclared field ends here with false, before any index is dropped.
  if (removed == list.end()) return false;
  list.erase(removed, list.end());
  if (method == sql::IndexMethod::Btree) drop_btree_index(db, collection, field);
  return true;
}

}  // namespace varnoke::stmt
