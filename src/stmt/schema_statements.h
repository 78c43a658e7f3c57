// CREATE TABLE, CREATE INDEX, DROP INDEX and REINDEX: each checks what it was given and hands the
// change to the declarations (apply/index_declarations.h), which log it where one is logged.
// None touches bulk mode or index deferral.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// Logs create_table, then stores (or replaces) the schema. Returns 1.
std::uint64_t execute_create_table(Database& db, sql::Statement::CreateTable statement);
// Refuses, with Error (check_file_name_length), an index whose field would give a file of its own
// (ordered and BM25 indexes) too long a name.
void check_index_file_names(std::string_view collection, sql::IndexMethod method,
                            const std::vector<std::string>& fields);
// Checks the file names, then declares and builds, then logs create_index. Returns 1.
std::uint64_t execute_create_index(Database& db, const sql::Statement::CreateIndex& statement);
// Removes the declaration, then logs drop_index; 1, or 0 under IF EXISTS when there was none.
std::uint64_t execute_drop_index(Database& db, const sql::Statement::DropIndex& statement);
// Declares and builds like CREATE INDEX without a log entry. Returns 1.
std::uint64_t execute_reindex(Database& db, const sql::Statement::Reindex& statement);

}  // namespace stmt
}  // namespace varnoke
