#include "stmt/schema_statements.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/index_declarations.h"
#include "common/error.h"
#include "common/file_name.h"
#include "common/hash.h"
#include "common/interrupt.h"
#include "core/database.h"
#include "persist/field_index_files.h"
#include "persist/text_index_files.h"
#include "sql/sql_error.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

namespace {

// create_index; an interrupt during its build (HNSW) takes the declaration back, and the build
// installs nothing before it is done, so the table stays as it was.
void create_index_or_nothing(Database& db, const std::string& collection, sql::IndexMethod method,
                             const std::vector<std::string>& fields, const HnswOptions& options = {}) {
  std::optional<TableSchema> before;
  if (const TableSchema* schema = db.indexes.schema(collection)) before = *schema;
  try {
    create_index(db, collection, method, fields, options);
  } catch (const Interrupted&) {
    if (before) {
      db.indexes.set_schema(std::move(*before));
    } else {
      db.indexes.take_schema(collection);
    }
    throw;
  }
}

}  // namespace

void check_index_file_names(std::string_view collection, sql::IndexMethod method,
                            const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (method == sql::IndexMethod::Btree || method == sql::IndexMethod::Hash) {
      check_file_name_length("index field name", field_index_file_name(seahash(collection), field));
    } else if (method == sql::IndexMethod::Bm25) {
      check_file_name_length("index field name", postings_file_name(field));
    }
  }
}

std::uint64_t execute_create_table(Database& db, sql::Statement::CreateTable statement) {
  const std::uint64_t log_before = db.log.size();
  db.wal_append(wal::CreateTable{statement.collection, statement.schema.to_json()});
  try {
    db.indexes.set_schema(std::move(statement.schema));
  } catch (const std::bad_alloc&) {
    db.log.cut_back(log_before);  // not declared, so a reopen must not declare it either
    throw;
  }
  return 1;
}

std::uint64_t execute_create_index(Database& db, const sql::Statement::CreateIndex& statement) {
  require_index_method_built(statement.method, "CREATE INDEX");
  check_index_file_names(statement.collection, statement.method, statement.fields);
  const HnswOptions options = hnsw_options(statement.method, statement.options);
  // Logged once built: an interrupted build leaves no trace. From the log entry on, it completes.
  create_index_or_nothing(db, statement.collection, statement.method, statement.fields, options);
  InterruptShield completes;
  // The options go with the entry, so that a replay builds with the same ones.
  db.wal_append(wal::CreateIndex{statement.collection, std::string(sql::index_method_name(statement.method)),
                                 statement.fields, logged_hnsw_options(options)});
  return 1;
}

namespace {

SqlError no_such_index(std::string_view field, std::string_view collection) {
  return sql_error::invalid_value("index on '" + std::string(field) + "' does not exist for table '" +
                                  std::string(collection) + "'");
}

}  // namespace

std::uint64_t execute_drop_index(Database& db, const sql::Statement::DropIndex& statement) {
  if (drop_index(db, statement.collection, statement.method, statement.field)) {
    db.wal_append(
        wal::DropIndex{statement.collection, std::string(sql::index_method_name(statement.method)), statement.field});
    return 1;
  }
  if (statement.if_exists) return 0;
  throw no_such_index(statement.field, statement.collection);
}

// REINDEX logs nothing, so it may only rebuild what a declaration (logged) already asks for: a
// declaration it made would be gone after a reopen.
std::uint64_t execute_reindex(Database& db, const sql::Statement::Reindex& statement) {
  require_index_method_built(statement.method, "REINDEX");
  if (const auto field = first_undeclared(db, statement.collection, statement.method, statement.fields)) {
    throw no_such_index(*field, statement.collection);
  }
  create_index_or_nothing(db, statement.collection, statement.method, statement.fields);
  return 1;
}

}  // namespace varnoke::stmt
