// ALTER TABLE on a declared table: the schema change and the rewrite of the stored documents it
// implies. The statement is logged as one `alter_table` entry before it runs (also when it then
// fails); replay runs the same change again, so the rewrites are never logged one by one.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/statements.h"

namespace varnoke {

class Database;
struct AlterTableOp;
namespace wal {
struct AlterTable;
}

namespace stmt {

std::uint64_t execute_alter_table(Database& db, const sql::Statement::AlterTable& statement);

// Applies one change; logs nothing. Every check runs, and every new document text is built, before
// anything changes: a failure leaves the schema and the documents as they were. Documents are the
// table's members, those a paged handle serves from its files included. RENAME TO a collection that
// has undeclared members merges the table into it. Returns the documents rewritten (the ids moved
// for RENAME TO; 0 for ADD and ALTER ... TYPE).
std::uint64_t alter_table(Database& db, std::string_view collection, const AlterTableOp& op);

// Log replay: an entry whose operation does not read is skipped; a failing change is ignored.
void replay_alter_table(Database& db, const wal::AlterTable& entry);

}  // namespace stmt
}  // namespace varnoke
