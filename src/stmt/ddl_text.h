// The CREATE TABLE text of a declared table (SHOW CREATE TABLE, DB.schema_ddl): table name, columns,
// type words and PRIMARY KEY marks. Plain identifiers are written bare and every other name quoted,
// so that running the text again cannot read a name as SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnoke {

class Database;

namespace stmt {

// None when the collection has no declared schema.
std::optional<std::string> table_schema_ddl(const Database& db, std::string_view collection);

// `name` bare when it is an ASCII identifier that is not a keyword, else in double quotes with each
// double quote doubled.
std::string quote_sql_name(std::string_view name);

}  // namespace stmt
}  // namespace varnoke
