// INSERT, DELETE and UPDATE of edges, carried out through the database's edge services (which log
// their own entries). Statements of several edges run in one write scope with one log sync, and
// their entries are replayed all or none.
#pragma once

#include <cstdint>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// The number of edges in the statement. A metadata text that does not parse stops the statement
// at that edge (InvalidValue); the edges before it stay linked.
std::uint64_t execute_insert_edge(Database& db, const sql::Statement::InsertEdge& statement);
// The number of edges removed (a pattern with a non-empty property object removes only the edges
// whose metadata matches it).
std::uint64_t execute_delete_edge(Database& db, const sql::Statement::DeleteEdge& statement);
// The number of edges changed.
std::uint64_t execute_update_edge(Database& db, const sql::Statement::UpdateEdge& statement);
// One edge from each node the source pipeline selects to the target; the number of source nodes.
std::uint64_t execute_match_insert(Database& db, const sql::Statement::MatchInsert& statement);

}  // namespace stmt
}  // namespace varnoke
