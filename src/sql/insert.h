// INSERT INTO c (columns) VALUES (row), ...: the column list and rows, and the documents built from
// them (slug, payload text, vector columns). Declared defaults and type checks are applied when the
// statement is executed, not here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "sql/statements.h"

namespace varnoke::sql {

class Parser;

inline constexpr std::size_t kMaxInsertRows = 1000000;

struct ParsedInsert {
  std::string collection;
  std::vector<std::string> columns;
  std::vector<std::vector<json::Value>> rows;
};

// Reads from INTO to the last row; tokens after the last row are left unread.
ParsedInsert parse_insert_into(Parser& p);

// One row gives Statement::Insert, several Statement::InsertMany; the first failing row's error is
// thrown and no statement made.
Statement build_insert_statement(ParsedInsert insert);

// FieldCountMismatch when the counts differ; InvalidValue for a _key that is not a string or a
// _collection that names anything but `collection`.
InsertDocument build_insert_document(const std::string& collection, const std::vector<std::string>& columns,
                                     std::vector<json::Value> row);

// InvalidValue unless `value` is the string `collection`: a row may not move its node into another
// collection than the one its slug names.
void check_collection_column(const std::string& collection, const json::Value& value);

}  // namespace varnoke::sql
