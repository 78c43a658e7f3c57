#include "stmt/schema_statements.h"

#include "core/database.h"
#include "sql/sql_error.h"
#include "stmt/index_declarations.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

std::uint64_t execute_create_table(Database& db, sql::Statement::CreateTable statement) {
  db.wal_append(wal::CreateTable{statement.collection, statement.schema.to_json()});
  db.indexes.set_schema(std::move(statement.schema));
  return 1;
}

std::uint64_t execute_create_index(Database& db, const sql::Statement::CreateIndex& statement) {
  require_index_method_built(statement.method, "CREATE INDEX");
  db.wal_append(wal::CreateIndex{statement.collection, std::string(sql::index_method_name(statement.method)),
                                 statement.fields});
  create_index(db, statement.collection, statement.method, statement.fields);
  return 1;
}

std::uint64_t execute_drop_index(Database& db, const sql::Statement::DropIndex& statement) {
  if (drop_index(db, statement.collection, statement.method, statement.field)) {
    db.wal_append(wal::DropIndex{statement.collection, std::string(sql::index_method_name(statement.method)),
                                 statement.field});
    return 1;
  }
  if (statement.if_exists) return 0;
  throw sql_error::invalid_value("index on '" + statement.field + "' does not exist for table '" +
                                 statement.collection + "'");
}

std::uint64_t execute_reindex(Database& db, const sql::Statement::Reindex& statement) {
  require_index_method_built(statement.method, "REINDEX");
  create_index(db, statement.collection, statement.method, statement.fields);
  return 1;
}

}  // namespace varnoke::stmt
