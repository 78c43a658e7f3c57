#include "stmt/update.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/column_types.h"
#include "apply/logged_update.h"
#include "apply/spliced_update.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "stmt/row_writes.h"
#include "storage/vector_file.h"

namespace varnoke::stmt {

namespace {

std::int64_t clock_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void refuse_identity_name(const std::string& name) {
  if (name == "_key" || name == "_id" || name == "_collection") {
    throw sql_error::invalid_value("UPDATE cannot set " + name + ": it names the node (delete and insert instead)");
  }
}

void refuse_identity_assignments(const sql::Statement::Update& statement) {
  for (const auto& [name, value] : statement.assignments) refuse_identity_name(name);
  for (const auto& [name, data] : statement.vectors) refuse_identity_name(name);
}

bool declares_column(const Database& db, const std::string& name, ColumnType type) {
  bool found = false;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const FieldDef& field : schema.fields) found |= field.name == name && field.ty == type;
  });
  return found;
}

bool any_generated_column(const Database& db) {
  bool found = false;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const FieldDef& field : schema.fields) found |= field.generated.has_value();
  });
  return found;
}

bool needs_row_route(const Database& db, const sql::Statement::Update& statement) {
  if (!statement.vectors.empty()) return true;
  for (const auto& [name, value] : statement.assignments) {
    if (declares_column(db, name, ColumnType::Geo)) return true;
  }
  return any_generated_column(db);
}

// ---- Row-by-row route -------------------------------------------------------------------------

// One matched node's new form: its text and the vectors stored after it.
struct RowUpdate {
  std::string slug;
  std::string text;
  sql::VectorColumns vectors;
};

const TableSchema* schema_of(const Database& db, const json::Value& document) {
  const json::Value* collection = document.get("_collection");
  if (collection == nullptr || !collection->is_string()) return nullptr;
  return db.indexes().schema(collection->as_string());
}

// The node's document with the statement's values set as INSERT sets a row's (the members, then a
// GEO column's list of numbers), its generated columns computed again; none when its text does not
// parse. Changes nothing; refuses (SqlError) a value its table's column types do not accept.
std::optional<RowUpdate> updated_row(const Database& db, const UpdateTarget& target,
                                     const sql::Statement::Update& statement) {
  json::Value document;
  try {
    document = json::parse(target.text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  const TableSchema* schema = schema_of(db, document);
  if (schema != nullptr) check_field_types(schema->fields, statement.assignments);
  RowUpdate row{target.slug, {}, statement.vectors};
  if (document.is_object()) {
    json::Object& object = document.as_object();
    for (const auto& [name, value] : statement.assignments) object.set(name, value);
    if (schema != nullptr) {
      move_geo_columns(*schema, object, row.vectors);
      apply_generated_columns(*schema, object);
    }
  }
  try {
    row.text = json::to_string(document);
  } catch (const JsonError& e) {
    throw json_error_to_sql_error(e);
  }
  return row;
}

// Every row is made and checked, its vectors included, before the first is stored: a refused
// statement changes nothing.
std::uint64_t update_rows(Database& db, const sql::Statement::Update& statement) {
  std::vector<UpdateTarget> targets = collect_update_targets(db, statement.steps);
  std::vector<RowUpdate> rows;
  rows.reserve(targets.size());
  VectorChecks vectors(db);
  for (UpdateTarget& target : targets) {
    std::optional<RowUpdate> row = updated_row(db, target, statement);
    target.text = std::string();  // the new text takes its place
    if (!row) continue;
    check_row(db, row->slug, row->text);
    vectors.check(row->vectors);
    rows.push_back(std::move(*row));
  }
  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, true, [&] {
    for (RowUpdate& row : rows) {
      put_row(db, row.slug, row.text);
      for (auto& [field, data] : row.vectors) db.put_vector(row.slug, field, std::move(data));
    }
  });
  scope.close();
  return targets.size();
}

}  // namespace

std::uint64_t execute_update(Database& db, sql::Statement::Update statement) {
  refuse_identity_assignments(statement);
  // A GEO column's list of numbers is checked as a vector too, as INSERT checks it.
  for (const auto& [name, data] : statement.vectors) check_vector_field_name(name);
  if (needs_row_route(db, statement)) return update_rows(db, statement);
  return logged_spliced_update(db, statement.steps, statement.assignments, clock_now_ms());
}

}  // namespace varnoke::stmt
