#include "stmt/index_declarations.h"

#include <algorithm>

#include "core/database.h"
#include "core/index_build.h"
#include "core/search_indexes.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "stmt/support.h"

namespace varnoke::stmt {

namespace {

bool is_built(sql::IndexMethod method) {
  return method == sql::IndexMethod::Btree || method == sql::IndexMethod::Hash || method == sql::IndexMethod::Search;
}

// The declaration list of an ordered-index method.
std::vector<std::string>& declaration_list(IndexHint& hint, sql::IndexMethod method) {
  return method == sql::IndexMethod::Hash ? hint.hash : hint.range;
}

TableSchema& schema_of(Database& db, std::string_view collection) {
  if (TableSchema* found = db.indexes.schema(collection)) return *found;
  TableSchema schema;
  schema.collection = std::string(collection);
  schema.indexes = IndexHint::table_default();
  return db.indexes.set_schema(std::move(schema));
}

// The field list joins the collection's search lists (once) and the index is built from it.
void create_search_index(Database& db, std::string_view collection, const std::vector<std::string>& fields) {
  auto& lists = schema_of(db, collection).indexes.search;
  if (std::find(lists.begin(), lists.end(), fields) == lists.end()) lists.push_back(fields);
  build_search_index(db, collection, fields);
}

// Every search list naming the field goes; the remaining declarations are built again.
bool drop_search_index(Database& db, std::string_view collection, std::vector<std::vector<std::string>>& lists,
                       std::string_view field) {
  const auto removed = std::erase_if(lists, [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), field) != list.end();
  });
  if (removed == 0) return false;
  search_indexes(db).erase(collection);
  rebuild_search_indexes(db);
  return true;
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
  if (method == sql::IndexMethod::Search) return create_search_index(db, collection, fields);
  std::vector<std::string>& list = declaration_list(schema_of(db, collection).indexes, method);
  for (const std::string& field : fields) {
    if (!string_list_contains(field, list)) list.push_back(field);
  }
  for (const std::string& field : fields) rebuild_btree_index(db, collection, field);
}

bool drop_index(Database& db, std::string_view collection, sql::IndexMethod method, std::string_view field) {
  require_index_method_built(method, "DROP INDEX");
  TableSchema* found = db.indexes.schema(collection);
  if (found == nullptr) return false;
  if (method == sql::IndexMethod::Search) return drop_search_index(db, collection, found->indexes.search, field);
  std::vector<std::string>& list = declaration_list(found->indexes, method);
  auto removed = std::remove(list.begin(), list.end(), field);
  if (removed == list.end()) return false;
  list.erase(removed, list.end());
  if (method == sql::IndexMethod::Btree) drop_btree_index(db, collection, field);
  return true;
}

}  // namespace varnoke::stmt
