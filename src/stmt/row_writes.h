// How the statements write rows: generated-column evaluation and storing a row.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "schema/column.h"

namespace varnoke {
class Database;
}

namespace varnoke::stmt {

// The text of a generated column over `document`; never fails.
std::string evaluate_gen_expr(const GenExpr& expr, const json::Object& document);

// Stores one row of a statement; a JSON or engine failure becomes the statement's SqlError.
void put_row(Database& db, std::string_view slug, std::string_view text);
// The same, the row stored as compact JSON with its members, system fields included, in key order.
void put_compact_row(Database& db, std::string_view slug, std::string_view text);

}  // namespace varnoke::stmt
