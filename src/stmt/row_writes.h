// How the statements write rows: what a table's declarations add to a row (GEO columns, generated
// columns), the check of a statement's vectors before any is written, and storing a row.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "schema/column.h"
#include "sql/column_value.h"

namespace varnoke {
class Database;
struct TableSchema;
}  // namespace varnoke

namespace varnoke::stmt {

// The text of a generated column over `document`; never fails.
std::string evaluate_gen_expr(const GenExpr& expr, const json::Object& document);

// A list of numbers given for a GEO column is the geometry's coordinates, not a vector: each such
// vector leaves `vectors` and becomes the document's member, its floats widened (a non-finite one
// null). Returns whether the document changed.
bool move_geo_columns(const TableSchema& schema, json::Object& document, sql::VectorColumns& vectors);
// Sets each generated column, in declaration order, over the document as it is by then; returns
// whether the table has one.
bool apply_generated_columns(const TableSchema& schema, json::Object& document);

// The vectors of one statement, checked together before any of them is written: each as
// Database::put_vector checks it, a field that holds none yet being held to the length of the
// statement's first vector for it, as it is once that one is stored.
class VectorChecks {
 public:
  explicit VectorChecks(const Database& db) : db_(db) {}
  // Throws Error as put_vector would for the first vector of `vectors` it refuses.
  void check(const sql::VectorColumns& vectors);

 private:
  const Database& db_;
  // The length each field's vectors passed with: the first of the statement's, which any more of
  // the field must have.
  std::vector<std::pair<std::string, std::size_t>> lengths_;
};

// Stores one row of a statement; a JSON or engine failure becomes the statement's SqlError.
void put_row(Database& db, std::string_view slug, std::string_view text);
// The same, the row stored as compact JSON with its members, system fields included, in key order.
void put_compact_row(Database& db, std::string_view slug, std::string_view text);
// Refuse, as put_row and put_compact_row would before they log, a row that a statement of several
// rows is to store (Database::check_put); change nothing.
void check_row(const Database& db, std::string_view slug, std::string_view text);
void check_compact_row(const Database& db, std::string_view slug, std::string_view text);

}  // namespace varnoke::stmt
