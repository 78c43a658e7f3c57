// How the statements write rows: generated-column evaluation, the logged unit around a statement's
// entries and storing a row.
#pragma once

#include <exception>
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

// The text of a generated column over `document`; never fails.
std::string evaluate_gen_expr(const GenExpr& expr, const json::Object& document);

// Runs `body` with its log entries between txn_begin and txn_end, so that replay applies all of
// them or none (a statement cut short by a crash leaves nothing half-applied). A body of one entry
// (`several` false), or one inside COMMIT, which brackets its statements already, gets no brackets. txn_end is written
// also when `body` throws: what it applied before the throw stays applied, and replay must repeat it.
void run_logged_unit(Database& db, bool several, const std::function<void()>& body);

// Runs `body` inside an open unit and returns what it threw that still lets the unit close (an
// Error, running out of memory, an interrupt: what ran stays applied and logged); null when it
// ran through. A failed file write propagates, leaving the unit open and the handle refusing changes.
std::exception_ptr run_unit_body(Database& db, const std::function<void()>& body);
// Closes the unit open in the log: its end marker, written without allocating after a failure.
void close_unit(Database& db, const std::exception_ptr& failure);

// Stores one row of a statement; a JSON or engine failure becomes the statement's SqlError.
void put_row(Database& db, std::string_view slug, std::string_view text);
// The same, the row stored as compact JSON with its members, system fields included, in key order.
void put_compact_row(Database& db, std::string_view slug, std::string_view text);

}  // namespace varnoke::stmt
