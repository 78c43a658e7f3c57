// SHOW TABLES, SHOW CREATE TABLE t, SHOW EDGES [FROM a [TO b]] and SHOW c: introspection rows built
// from the in-memory maps (a paged handle's file-only nodes are not seen). Every row has an empty
// slug and a JSON object value.
#pragma once

#include <string_view>
#include <vector>

#include "exec/hit_row.h"

namespace varnoke {

class Database;

namespace stmt {

// Throws SqlError for a text that is no SHOW form; reads the database only.
std::vector<HitRow> run_show(const Database& db, std::string_view text);

}  // namespace stmt
}  // namespace varnoke
