/*
 * Builds a declared table's CREATE TABLE text from its schema, passing the table name and the
 * column names through one quoting rule.
 */
#include "stmt/ddl_text.h"

#include "core/database.h"
#include "schema/table_schema.h"
#include "sql/keyword.h"
#include "stmt/row_writes.h"

namespace varnoke::stmt {

namespace {

// The bytes of a non-ASCII UTF-8 character fall outside these ranges, so such a name gets quoted,
// as does an empty one or one like 2x.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return !sql::lookup_keyword(name).has_value();
}

}  // namespace

std::string quote_sql_name(std::string_view name) {
  if (is_plain_identifier(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps an embedded quote from ending the name early: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> table_schema_ddl(const Database& db, std::string_view collection) {
  const TableSchema* found = db.indexes().schema(collection);
  if (found == nullptr) return std::nullopt;
  const TableSchema& schema = *found;
  std::string text = "CREATE TABLE " + quote_sql_name(schema.collection) + " (";
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDef& field = schema.fields[i];
    // The separator precedes every column but the first, so a schema without fields gives empty
    // parentheses.
    if (i > 0) text += ", ";
    text += quote_sql_name(field.name);
    text += ' ';
    text += column_type_sql_word(field.ty);
    if (field.is_primary_key) text += " PRIMARY KEY";
  }
  text += ')';
  return text;
}

}  // namespace varnoke::stmt
