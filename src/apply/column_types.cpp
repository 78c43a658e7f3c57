/*
 * Matches each value to its declared column by name and lets check_value throw on the first type
 * mismatch. Both overloads only read their arguments.
 */
#include "apply/column_types.h"

#include "sql/sql_error.h"

namespace varnoke {

namespace {

// Null passes for every column type, so a column that must not be null is not enforced here.
void check_value(const FieldDef& column, const json::Value& value) {
  if (value.is_null() || column_type_accepts(column.ty, value)) return;
  throw sql_error::invalid_value("field '" + column.name + "': expected " + std::string(column_type_name(column.ty)) +
                                 ", got " + json::to_string(value));
}

}  // namespace

void check_field_types(const std::vector<FieldDef>& columns, const json::Value& document) {
  if (!document.is_object()) return;
  const json::Object& object = document.as_object();
  for (const FieldDef& column : columns) {
    // A declared column the document lacks is skipped, and members that no column declares are
    // never looked at.
    if (const json::Value* value = object.find(column.name)) check_value(column, *value);
  }
}

void check_field_types(const std::vector<FieldDef>& columns,
                       const std::vector<std::pair<std::string, json::Value>>& assignments) {
  for (const auto& [name, value] : assignments) {
    for (const FieldDef& column : columns) {
      if (column.name != name) continue;
      check_value(column, value);
      break;
    }
  }
}

}  // namespace varnoke
