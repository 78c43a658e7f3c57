// CREATE TABLE: a declared table's columns (type word, UUID default, generated expression) become a
// TableSchema with the system columns _key (unless declared), _created_unix and _updated_unix.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "schema/column.h"
#include "schema/table_schema.h"

namespace varnoke::sql {

class Parser;

// The deepest JSON nesting a stored schema may have: the snapshot holds each schema two levels
// down ({"schemas":[...]}) and its reader refuses 128 levels.
inline constexpr int kMaxSchemaJsonDepth = 125;

// From TABLE to the closing ")" of the column list; tokens after it are left unread.
TableSchema parse_create_table(Parser& p);

// A type word (TEXT, INTEGER, REAL, BOOL/BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, JSON).
ColumnType parse_column_type(Parser& p);

struct ColumnDefault {
  bool uuid4 = false;
  std::optional<std::pair<std::string, std::string>> uuid5;  // (namespace, name)
};
// DEFAULT UUIDV4() or DEFAULT UUIDV5('ns', 'name'); nothing is consumed without DEFAULT, and any
// other DEFAULT value is left in place.
ColumnDefault parse_column_default(Parser& p);

// What follows a column's name, type and constraints, in CREATE TABLE and ALTER TABLE ADD COLUMN
// alike: a name ending in "_at" or "_time" makes a timestamp defaulting to now; then the DEFAULT
// and GENERATED clauses.
void parse_column_rest(Parser& p, FieldDef& def);

// GENERATED [ALWAYS] AS ( expr ) [STORED]; none when the current token is not GENERATED.
std::optional<GenExpr> parse_generated_clause(Parser& p);
// Terms joined by ||: one term as it is, several as one Concat.
GenExpr parse_generated_concat(Parser& p);
// One term: a field, a quoted literal, a parenthesised expression or LOWER, UPPER, CONCAT,
// COALESCE, CONCAT_WS.
GenExpr parse_generated_expr(Parser& p);

// Refuses (InvalidValue) a schema whose JSON form nests deeper than kMaxSchemaJsonDepth, which the
// log and snapshot readers could not read back.
void check_schema_storable(const TableSchema& schema);

}  // namespace varnoke::sql
