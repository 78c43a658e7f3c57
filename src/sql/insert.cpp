#include "sql/insert.h"

#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

std::vector<json::Value> parse_row(Parser& p) {
  p.expect_lparen();
  std::vector<json::Value> row{parse_value(p)};
  while (p.eat(TokenKind::Comma)) row.push_back(parse_value(p));
  p.expect_rparen();
  return row;
}

bool is_number_list(const json::Value& value) {
  if (!value.is_array() || value.as_array().empty()) return false;
  for (const json::Value& element : value.as_array()) {
    if (!element.is_number()) return false;
  }
  return true;
}

std::vector<float> to_floats(const json::Array& numbers) {
  std::vector<float> out;
  out.reserve(numbers.size());
  for (const json::Value& n : numbers) out.push_back(static_cast<float>(n.as_f64()));
  return out;
}

// A string holding the text of a JSON array or object becomes that value; anything else stays.
json::Value decode_embedded_json(json::Value value) {
  if (!value.is_string()) return value;
  const std::string& text = value.as_string();
  // Most strings start with an ordinary character and cannot hold JSON text.
  if (text.empty()) return value;
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first > ' ' && first < 0x80 && first != '[' && first != '{') return value;
  std::string_view trimmed = trim_unicode(text);
  bool bracketed = trimmed.size() >= 2 && ((trimmed.front() == '[' && trimmed.back() == ']') ||
                                           (trimmed.front() == '{' && trimmed.back() == '}'));
  if (!bracketed) return value;
  try {
    return json::parse(trimmed);
  } catch (const JsonError&) {
    return value;
  }
}

}  // namespace

void check_collection_column(const std::string& collection, const json::Value& value) {
  if (value.is_string() && value.as_string() == collection) return;
  throw sql_error::invalid_value("_collection must be the table name '" + collection + "', got " +
                                 json::to_string(value));
}

ParsedInsert parse_insert_into(Parser& p) {
  ParsedInsert insert;
  p.expect_keyword(Keyword::Into, "INTO");
  insert.collection = parse_table_name(p);
  p.expect_lparen();
  insert.columns.push_back(p.expect_ident());
  while (p.eat(TokenKind::Comma)) insert.columns.push_back(p.expect_ident());
  p.expect_rparen();
  p.expect_keyword(Keyword::Values, "VALUES");
  insert.rows.push_back(parse_row(p));
  while (p.eat(TokenKind::Comma)) {
    insert.rows.push_back(parse_row(p));
    if (insert.rows.size() > kMaxInsertRows) {
      throw sql_error::invalid_value("INSERT has too many rows (> " + std::to_string(kMaxInsertRows) + ")");
    }
  }
  return insert;
}

Statement build_insert_statement(ParsedInsert insert) {
  if (insert.rows.size() == 1) {
    InsertDocument document = build_insert_document(insert.collection, insert.columns, std::move(insert.rows[0]));
    return Statement::Insert{std::move(insert.collection), std::move(document)};
  }
  std::vector<InsertDocument> documents;
  documents.reserve(insert.rows.size());
  for (auto& row : insert.rows) {
    documents.push_back(build_insert_document(insert.collection, insert.columns, std::move(row)));
  }
  return Statement::InsertMany{std::move(insert.collection), std::move(documents)};
}

InsertDocument build_insert_document(const std::string& collection, const std::vector<std::string>& columns,
                                     std::vector<json::Value> row) {
  if (columns.size() != row.size()) throw sql_error::field_count_mismatch(columns.size(), row.size());
  InsertDocument document;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    if (!row[i].is_string()) throw sql_error::invalid_value("_key must be a string, got " + json::to_string(row[i]));
    document.slug = collection + "/" + row[i].as_string();
    break;
  }
  json::Object& payload = document.payload;
  payload.set("_collection", json::Value(collection));
  if (!document.slug.empty()) payload.set("_id", json::Value(document.slug));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    json::Value& value = row[i];
    if (is_number_list(value)) {
      document.vectors.emplace_back(columns[i], to_floats(value.as_array()));
      continue;
    }
    value = decode_embedded_json(std::move(value));
    if (columns[i] == "_collection") check_collection_column(collection, value);
    payload.push_unsorted(columns[i], std::move(value));
  }
  payload.finish_unsorted();
  return document;
}

}  // namespace varnoke::sql
