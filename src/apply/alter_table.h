// ALTER TABLE on a declared table: the schema change and the rewrite of the stored documents it
// implies, the one change an `alter_table` entry applies, when the statement runs and at replay.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnoke {

class Database;
struct AlterTableOp;

// Applies one change; logs nothing. Every check runs, and every new document text is built, before
// anything changes: a failure leaves the schema and the documents as they were. Documents are the
// table's members, those a paged handle serves from its files included. RENAME TO a collection that
// has undeclared members merges the table into it. Returns the documents rewritten (the ids moved
// for RENAME TO; 0 for ADD and ALTER ... TYPE).
std::uint64_t alter_table(Database& db, std::string_view collection, const AlterTableOp& op);

// ALTER TABLE as the statement runs it: alter_table, with the entry logged once every check has
// passed and every new text is built, so that a refused change is not logged. When memory runs out
// after the entry, it stays (a reopen carries the change out whole, while memory may hold none or
// part of it), and the handle takes no further change.
std::uint64_t logged_alter_table(Database& db, std::string_view collection, const AlterTableOp& op);

}  // namespace varnoke
