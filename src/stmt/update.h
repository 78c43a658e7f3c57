// UPDATE ... SET over nodes. The spliced route (apply/spliced_update.h) edits the assigned top-level
// members in each stored text and logs one `update` entry (logical mode) or one put per node
// (physical mode), as apply/logged_update.h runs it; the row-by-row route parses each document,
// for vectors, GEO columns and generated columns, and stores it again. SET values are filed as
// INSERT files a row's (sql::file_column_value). Both routes build and check every new text and
// vector before the first is logged, so a refused UPDATE changes nothing. Both touch every matching
// node, those a paged handle serves from its files included.
#pragma once

#include <cstdint>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// The number of nodes rewritten. Refuses SET of `_key`, `_id` or `_collection` (they would change a
// node's identity without moving it) and, in logical mode, a statement whose step list would not
// read back from the log.
std::uint64_t execute_update(Database& db, sql::Statement::Update statement);

}  // namespace stmt
}  // namespace varnoke
