/*
 * Runs the table and index statements by checking them and then calling the declaration functions
 * that make the change. The checks come first, so a refused statement has not reached those
 * functions. The returned number is 1 for a statement carried out and 0 for a DROP INDEX that
 * found nothing under IF EXISTS.
 */
#include "stmt/schema_statements.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/index_declarations.h"
#include "common/file_name.h"
#include "common/hash.h"
#include "core/database.h"
#include "persist/field_index_files.h"
#include "persist/text_index_files.h"
#include "sql/sql_error.h"

namespace varnoke::stmt {

void check_index_file_names(std::string_view collection, sql::IndexMethod method,
                            const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (method == sql::IndexMethod::Btree || method == sql::IndexMethod::Hash) {
      // The collection enters this name as a hash, so the field is what can make it too long. The
      // BM25 name below is built from the field alone. Other methods pass without a check.
      check_file_name_length("index field name", field_index_file_name(seahash(collection), field));
    } else if (method == sql::IndexMethod::Bm25) {
      check_file_name_length("index field name", postings_file_name(field));
    }
  }
}

std::uint64_t execute_create_table(Database& db, sql::Statement::CreateTable statement) {
  logged_create_table(db, std::move(statement.schema));
  return 1;
}

std::uint64_t execute_create_index(Database& db, const sql::Statement::CreateIndex& statement) {
  require_index_method_built(statement.method, "CREATE INDEX");
  // Must precede the declaration: a name refused later would leave an index declared whose file
  // could not be named.
  check_index_file_names(statement.collection, statement.method, statement.fields);
  logged_create_index(db, statement.collection, statement.method, statement.fields,
                      hnsw_options(statement.method, statement.options));
  return 1;
}

namespace {

SqlError no_such_index(std::string_view field, std::string_view collection) {
  return sql_error::invalid_value("index on '" + std::string(field) + "' does not exist for table '" +
                                  std::string(collection) + "'");
}

}  // namespace

std::uint64_t execute_drop_index(Database& db, const sql::Statement::DropIndex& statement) {
  // The removal itself reports whether the index existed, so IF EXISTS matters only once nothing
  // was removed.
  if (logged_drop_index(db, statement.collection, statement.method, statement.field)) return 1;
  if (statement.if_exists) return 0;
  throw no_such_index(statement.field, statement.collection);
}

// REINDEX logs nothing, so it may only rebuild what a declaration (logged) already asks for: a
// declaration it made would be gone after a reopen.
std::uint64_t execute_reindex(Database& db, const sql::Statement::Reindex& statement) {
  require_index_method_built(statement.method, "REINDEX");
  // One undeclared field refuses the whole statement before any rebuild starts, even when the
  // other fields are declared.
  if (const auto field = first_undeclared(db, statement.collection, statement.method, statement.fields)) {
    throw no_such_index(*field, statement.collection);
  }
  create_index_or_nothing(db, statement.collection, statement.method, statement.fields);
  return 1;
}

}  // namespace varnoke::stmt
