#include "stmt/node_statements.h"

#include "apply/column_types.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "exec/pipeline.h"
#include "schema/functions.h"
#include "schema/table_schema.h"
#include "sql/insert.h"
#include "sql/sql_error.h"
#include "stmt/row_writes.h"
#include "storage/vector_file.h"

namespace varnoke::stmt {

namespace {

bool apply_defaults(const TableSchema& schema, json::Object& document) {
  bool changed = false;
  for (const FieldDef& field : schema.fields) {
    if (document.contains(field.name)) continue;
    if (field.default_uuid4) {
      document.set(field.name, json::Value(new_uuid_v4_string()));
      changed = true;
    } else if (field.default_uuid5) {
      document.set(field.name, json::Value(uuid_v5_string(field.default_uuid5->first, field.default_uuid5->second)));
      changed = true;
    }
  }
  return changed;
}

// The slug of a row given without a _key column: the completed document's string _key.
std::string slug_from_document(const std::string& collection, json::Object& document) {
  const json::Value* key = document.find("_key");
  if (key == nullptr || !key->is_string()) throw sql_error::missing_insert_field("_key");
  std::string slug = collection + "/" + key->as_string();
  document.set("_id", json::Value(slug));
  return slug;
}

json::Value parse_document(std::string_view text) {
  try {
    json::Value value = json::parse(text);
    if (value.is_object()) return value;
  } catch (const JsonError& e) {
    throw json_error_to_sql_error(e);
  }
  throw sql_error::invalid_value("payload must be a JSON object");
}

// Applies the table's declarations to the row; returns the final slug and document text.
std::pair<std::string, std::string> complete_from_schema(const TableSchema& schema, const std::string& collection,
                                                         sql::InsertDocument& row) {
  json::Value parsed = parse_document(row.payload);
  json::Object& document = parsed.as_object();
  bool changed = move_geo_columns(schema, document, row.vectors);
  changed |= apply_defaults(schema, document);
  changed |= apply_generated_columns(schema, document);
  if (const json::Value* named = document.find("_collection")) sql::check_collection_column(collection, *named);
  std::string slug = row.slug;
  if (slug.empty()) {
    slug = slug_from_document(collection, document);
    changed = true;
  }
  check_field_types(schema.fields, parsed);
  // The parser's text is already the compact sorted form; an unchanged document keeps it.
  return {std::move(slug), changed ? json::to_string(parsed) : std::move(row.payload)};
}

}  // namespace

std::pair<std::string, std::string> prepare_insert_row(const Database& db, const std::string& collection,
                                                       sql::InsertDocument& document) {
  // Refused before the row is written: its vectors are stored after it.
  for (const auto& [field, data] : document.vectors) check_vector_field_name(field);
  if (const TableSchema* schema = db.indexes().schema(collection))
    return complete_from_schema(*schema, collection, document);
  if (document.slug.empty()) throw sql_error::missing_insert_field("_key");
  return {std::move(document.slug), std::move(document.payload)};
}

std::uint64_t execute_insert(Database& db, sql::Statement::Insert statement) {
  const std::pair<std::string, std::string> row = prepare_insert_row(db, statement.collection, statement.document);
  const std::string& slug = row.first;
  const std::string& text = row.second;
  VectorChecks(db).check(statement.document.vectors);  // the row is stored before its vectors
  // A row and its vectors are one unit of the log: a crash between them leaves neither.
  run_logged_unit(db, !statement.document.vectors.empty(), [&] {
    put_row(db, slug, text);
    for (auto& [field, data] : statement.document.vectors) db.put_vector(slug, field, std::move(data));
  });
  return 1;
}

std::uint64_t execute_delete(Database& db, const sql::Statement::Delete& statement) {
  std::vector<std::string> slugs = db.collect_slugs_of_ids(run_steps(db, statement.steps));
  WriteScope scope(db, {.defer_index = true});
  for (const std::string& slug : slugs) db.remove_node(slug);
  scope.close();
  return slugs.size();
}

}  // namespace varnoke::stmt
