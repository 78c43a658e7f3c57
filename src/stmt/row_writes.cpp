#include "stmt/row_writes.h"

#include "common/unicode.h"
#include "core/database.h"
#include "sql/sql_error.h"

namespace varnoke::stmt {

namespace {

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

void store_row(Database& db, std::string_view slug, std::string_view text, Database::StoredForm form) {
  try {
    db.put_node(slug, text, form);
  } catch (const JsonError& e) {
    throw json_error_to_sql_error(e);
  } catch (const SqlError&) {
    throw;
  } catch (const Error& e) {
    throw sql_error::invalid_value(e.what());
  }
}

}  // namespace

void put_row(Database& db, std::string_view slug, std::string_view text) {
  store_row(db, slug, text, Database::StoredForm::AsGiven);
}

void put_compact_row(Database& db, std::string_view slug, std::string_view text) {
  store_row(db, slug, text, Database::StoredForm::Compact);
}

}  // namespace varnoke::stmt
