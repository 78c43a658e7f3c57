// The single-row INSERT and DELETE FROM over nodes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// The row's final slug and payload text: completed from the table's schema when it has one (GEO
// columns, UUID defaults, generated columns, the key, the type check); the slug is required
// otherwise. Throws SqlError; nothing is changed. `document.vectors` keeps the vector columns.
std::pair<std::string, std::string> prepare_insert_row(const Database& db, const std::string& collection,
                                                       sql::InsertDocument& document);

// Completes the row from the table's schema when it has one (GEO columns, UUID defaults, generated
// columns, the key, the type check), then stores the node and its vector columns. Nothing is
// logged or changed when it fails before the put. Returns 1.
std::uint64_t execute_insert(Database& db, sql::Statement::Insert statement);

// Removes every node the pipeline selects in one write scope with deferred index upkeep: one log
// sync and one index flush at the end, or none of its own inside another scope (COMMIT). Returns
// the number of nodes removed.
std::uint64_t execute_delete(Database& db, const sql::Statement::Delete& statement);

}  // namespace stmt
}  // namespace varnoke
