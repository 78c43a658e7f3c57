#include "sql/column_value.h"

#include "common/error.h"
#include "sql/literals.h"
#include "sql/statements.h"

namespace varnoke::sql {

namespace {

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
  for (const json::Value& n : numbers) out.push_back(vector_element(n.as_f64()));
  return out;
}

// A string holding the text of a JSON array or object becomes that value; anything else stays.
void decode_embedded_json(json::Value& value) {
  if (!value.is_string()) return;
  const std::string& text = value.as_string();
  // Most strings start with an ordinary character and cannot hold JSON text.
  if (text.empty()) return;
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first > ' ' && first < 0x80 && first != '[' && first != '{') return;
  std::string_view trimmed = trim_unicode(text);
  bool bracketed = trimmed.size() >= 2 && ((trimmed.front() == '[' && trimmed.back() == ']') ||
                                           (trimmed.front() == '{' && trimmed.back() == '}'));
  if (!bracketed) return;
  try {
    value = json::parse(trimmed);
  } catch (const JsonError&) {
  }
}

}  // namespace

bool file_column_value(const std::string& column, json::Value& value, VectorColumns& vectors) {
  if (is_number_list(value)) {
    vectors.emplace_back(column, to_floats(value.as_array()));
    return false;
  }
  decode_embedded_json(value);
  return true;
}

}  // namespace varnoke::sql
