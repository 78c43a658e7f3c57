/*
 * Works out what a table's declarations add to a row, checks vector lengths, and passes rows to
 * the database with failures turned into SqlError. Geometry and generated columns are written into
 * the caller's document in place, so a later step sees what an earlier one set. VectorChecks
 * remembers lengths between calls, so one instance has to serve a whole statement. The put and
 * check functions share one error conversion and differ in the stored form they ask for.
 */
#include "stmt/row_writes.h"

#include <algorithm>

#include "common/unicode.h"
#include "core/database.h"
#include "exec/projection.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"

namespace varnoke::stmt {

namespace {

// A missing member and a JSON null both give empty text, which the joining and fallback
// expressions then skip. A string comes without quotes; other values come as JSON text, so the
// number 5 gives "5".
std::string field_text(const json::Object& document, const std::string& name) {
  const json::Value* value = document.find(name);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->as_string();
  return json::to_string(*value);
}

}  // namespace

std::string evaluate_gen_expr(const GenExpr& expr, const json::Object& document) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, GenExpr::Field>) {
          return field_text(document, e.name);
        } else if constexpr (std::is_same_v<T, GenExpr::Lit>) {
          return e.text;
        } else if constexpr (std::is_same_v<T, GenExpr::Concat>) {
          std::string out;
          for (const GenExpr& part : e.parts) out += evaluate_gen_expr(part, document);
          return out;
        } else if constexpr (std::is_same_v<T, GenExpr::ConcatWs>) {
          std::string out;
          bool first = true;
          for (const GenExpr& part : e.parts) {
            std::string text = evaluate_gen_expr(part, document);
            // An empty part is dropped together with its separator: "a", "", "b" joined with "-"
            // give "a-b", not "a--b".
            if (text.empty()) continue;
            if (!first) out += e.separator;
            out += text;
            first = false;
          }
          return out;
        } else if constexpr (std::is_same_v<T, GenExpr::Lower>) {
          return unicode::to_lower(evaluate_gen_expr(*e.part, document));
        } else if constexpr (std::is_same_v<T, GenExpr::Upper>) {
          return unicode::to_upper(evaluate_gen_expr(*e.part, document));
        } else {
          // The remaining alternative takes the first part with non-empty text and evaluates none
          // after it.
          for (const GenExpr& part : e.parts) {
            std::string text = evaluate_gen_expr(part, document);
            if (!text.empty()) return text;
          }
          return {};
        }
      },
      expr.v);
}

namespace {

const FieldDef* find_column(const TableSchema& schema, std::string_view name) {
  for (const FieldDef& field : schema.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace

bool move_geo_columns(const TableSchema& schema, json::Object& document, sql::VectorColumns& vectors) {
  auto geo = [&](const auto& column) {
    const FieldDef* def = find_column(schema, column.first);
    return def != nullptr && def->ty == ColumnType::Geo;
  };
  // Copies first and erases afterwards with the same predicate, since erasing inside this loop
  // would disturb the iteration.
  for (const auto& column : vectors) {
    if (geo(column)) document.set(column.first, vector_json(column.second));
  }
  return std::erase_if(vectors, geo) != 0;
}

bool apply_generated_columns(const TableSchema& schema, json::Object& document) {
  bool changed = false;
  for (const FieldDef& field : schema.fields) {
    if (!field.generated) continue;
    // The expression is evaluated before the member is set, so it can read columns generated
    // earlier in this loop, but a column generated later still shows its previous value.
    document.set(field.name, json::Value(evaluate_gen_expr(*field.generated, document)));
    changed = true;
  }
  return changed;
}

void VectorChecks::check(const sql::VectorColumns& vectors) {
  for (const auto& vector : vectors) {
    const std::string& field = vector.first;
    const std::size_t length = vector.second.size();
    auto known = std::find_if(lengths_.begin(), lengths_.end(), [&](const auto& seen) { return seen.first == field; });
    if (known != lengths_.end() && known->second == length) continue;  // passed already
    std::size_t held = db_.held_vector_length(field);
    // Nothing has been stored yet, so the first length passed stands in for the held one: after a
    // vector of 3 for a new field, one of 4 is checked against 3.
    if (held == 0 && known != lengths_.end()) held = known->second;
    db_.check_vector_put(field, length, held);
    // Reached only when the check did not throw, so `lengths_` holds lengths that passed.
    lengths_.emplace_back(field, length);
  }
}

namespace {

// Runs `write`, its JSON and engine failures turned into the statement's SqlError.
template <typename Write>
void as_statement(Write write) {
  try {
    write();
  } catch (const JsonError& e) {
    // Handlers are tried in order: JSON failures get their own conversion and a SqlError leaves
    // unchanged, ahead of the general handler, which keeps only the message.
    throw json_error_to_sql_error(e);
  } catch (const SqlError&) {
    throw;
  } catch (const Error& e) {
    throw sql_error::invalid_value(e.what());
  }
}

}  // namespace

void put_row(Database& db, std::string_view slug, std::string_view text) {
  as_statement([&] { db.put_node(slug, text, Database::StoredForm::AsGiven); });
}

void put_compact_row(Database& db, std::string_view slug, std::string_view text) {
  as_statement([&] { db.put_node(slug, text, Database::StoredForm::Compact); });
}

void check_row(const Database& db, std::string_view slug, std::string_view text) {
  as_statement([&] { db.check_put(slug, text, Database::StoredForm::AsGiven); });
}

void check_compact_row(const Database& db, std::string_view slug, std::string_view text) {
  as_statement([&] { db.check_put(slug, text, Database::StoredForm::Compact); });
}

}  // namespace varnoke::stmt
