// How the statements write rows: the column type check, generated-column evaluation, the logged
// unit around a statement's entries, storing a row, and the conversion of a JSON reader error into
// an SqlError.
#pragma once

#include <functional>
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

// Each column, in declared order, whose name is a member of `document` with a non-null value must
// accept it; the first mismatch is InvalidValue "field '{}': expected {}, got {}". A document that
// is not an object passes.
void check_field_types(const std::vector<FieldDef>& columns, const json::Value& document);
// The same for assignments: for each pair in order, the first column of that name decides; a name
// no column has passes.
void check_field_types(const std::vector<FieldDef>& columns,
                       const std::vector<std::pair<std::string, json::Value>>& assignments);

// The text of a generated column over `document`; never fails.
std::string evaluate_gen_expr(const GenExpr& expr, const json::Object& document);

// Runs `body` with its log entries between txn_begin and txn_end, so that replay applies all of
// them or none (a statement cut short by a crash leaves nothing half-applied). A body of one entry
// (`several` false), or one inside COMMIT, which brackets its statements already, gets no brackets. txn_end is written also when `body` throws:
// what it applied before the throw stays applied, and replay must repeat it.
void run_logged_unit(Database& db, bool several, const std::function<void()>& body);

// InvalidValue carrying the reader's message, with " at line {} column {}" when it has a position.
SqlError json_error_to_sql_error(const JsonError& error);

// Stores one row of a statement; a JSON or engine failure becomes the statement's SqlError.
void put_row(Database& db, std::string_view slug, std::string_view text);
// The same, the row stored as compact JSON with its members, system fields included, in key order.
void put_compact_row(Database& db, std::string_view slug, std::string_view text);

}  // namespace varnoke::stmt
