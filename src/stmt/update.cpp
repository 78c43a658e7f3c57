#include "stmt/update.h"

#include <chrono>
#include <cmath>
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

using Assignments = UpdateAssignments;

std::int64_t clock_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void refuse_identity_assignments(const Assignments& assignments) {
  for (const auto& [name, value] : assignments) {
    if (name == "_key" || name == "_id" || name == "_collection") {
      throw sql_error::invalid_value("UPDATE cannot set " + name + ": it names the node (delete and insert instead)");
    }
  }
}

// A non-empty list of numbers, as 32-bit floats; none for any other value.
std::optional<std::vector<float>> vector_value(const json::Value& value) {
  if (!value.is_array() || value.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    if (!element.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(element.as_f64()));
  }
  return out;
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

bool needs_row_route(const Database& db, const Assignments& assignments) {
  for (const auto& [name, value] : assignments) {
    if (vector_value(value)) return true;
  }
  for (const auto& [name, value] : assignments) {
    if (declares_column(db, name, ColumnType::Geo)) return true;
  }
  return any_generated_column(db);
}

// ---- Row-by-row route -------------------------------------------------------------------------

const TableSchema* schema_of(const Database& db, const json::Value& document) {
  const json::Value* collection = document.get("_collection");
  if (collection == nullptr || !collection->is_string()) return nullptr;
  return db.indexes().schema(collection->as_string());
}

bool is_geo_column(const TableSchema* schema, const std::string& name) {
  if (schema == nullptr) return false;
  for (const FieldDef& field : schema->fields) {
    if (field.name == name && field.ty == ColumnType::Geo) return true;
  }
  return false;
}

void update_row(Database& db, const std::string& slug, json::Value document, const Assignments& assignments) {
  const TableSchema* schema = schema_of(db, document);
  if (schema != nullptr) check_field_types(schema->fields, assignments);
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  for (const auto& [name, value] : assignments) {
    std::optional<std::vector<float>> floats = is_geo_column(schema, name) ? std::nullopt : vector_value(value);
    if (floats) {
      vectors.emplace_back(name, std::move(*floats));
    } else if (document.is_object()) {
      document.as_object().set(name, value);
    }
  }
  if (schema != nullptr && document.is_object()) {
    for (const FieldDef& field : schema->fields) {
      if (field.generated)
        document.as_object().set(field.name, json::Value(evaluate_gen_expr(*field.generated, document.as_object())));
    }
  }
  put_row(db, slug, json::to_string(document));
  for (auto& [field, data] : vectors) db.put_vector(slug, field, std::move(data));
}

std::uint64_t update_rows(Database& db, const StepList& steps, const Assignments& assignments) {
  std::vector<UpdateTarget> targets = collect_update_targets(db, steps);
  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, true, [&] {
    for (const UpdateTarget& target : targets) {
      json::Value document;
      try {
        document = json::parse(target.text);
      } catch (const JsonError&) {
        continue;
      }
      update_row(db, target.slug, std::move(document), assignments);
    }
  });
  scope.close();
  return targets.size();
}

}  // namespace

std::uint64_t execute_update(Database& db, sql::Statement::Update statement) {
  refuse_identity_assignments(statement.assignments);
  for (const auto& [name, value] : statement.assignments) {
    if (vector_value(value)) check_vector_field_name(name);  // before any row is written
  }
  if (needs_row_route(db, statement.assignments)) return update_rows(db, statement.steps, statement.assignments);
  return logged_spliced_update(db, statement.steps, statement.assignments, clock_now_ms());
}

}  // namespace varnoke::stmt
