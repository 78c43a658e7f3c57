// Leaf readers of the SQL dialect: literals, numbers, counts, vectors, JSON paths and the FROM
// target. Each binds $n parameters at its position, checking the kind of the bound value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/exact_number.h"
#include "common/json_value.h"
#include "sql/parser.h"

namespace varnoke::sql {

// A Str token, or a $n bound to a JSON string. Consumes exactly one token.
std::string parse_string_literal(Parser& p);

// A string literal pasted into an encoded column name ("__FUNC__CONCAT__..."): InvalidValue when it
// holds the "__" that separates the parts of such a name.
std::string parse_encoded_argument(Parser& p, std::string_view function);

// A Num token, or a $n bound to a JSON number. Consumes the token first.
double parse_number(Parser& p);

// parse_number for the bound of a comparison: an integer literal as its integer (Token::exact), a
// $n as bound.
ExactNumber parse_compared_number(Parser& p);

// parse_number, then a finite non-negative value truncated toward zero (saturating); else
// InvalidValue "expected non-negative integer, got {}".
std::uint64_t parse_count(Parser& p);

// One literal: NULL, TRUE, FALSE, a string, a number (a JSON float), a $n (as bound), NOW(),
// ST_GeomFromGeoJSON('...') or a bracketed number list.
json::Value parse_value(Parser& p);
// parse_value for the value a condition compares with: an integer literal stays an integer, so
// that it compares with stored integers exactly (a written value stays a float).
json::Value parse_compared_value(Parser& p);

// `x` narrowed to a vector element. Plans and writes holding vectors are logged as JSON, which has
// no infinity or NaN, so InvalidValue "vector element out of f32 range: {}" for a number that is not
// finite as a 32-bit float.
float vector_element(double x);

// A bracketed list of numbers narrowed to 32-bit floats (vector_element); commas optional, a Dash
// negates.
std::vector<float> parse_number_list(Parser& p);

// A $n bound to an array of numbers, or a bracketed number list.
std::vector<float> parse_vector(Parser& p);

// The elements of the array bound to $n as 32-bit floats; ParamType "array of numbers" at the
// first element that is not a number, InvalidValue as parse_number_list for one out of range.
std::vector<float> convert_param_vector(const json::Array& values, std::uint64_t n);

// A key after -> or ->>: a keyword's lower-case spelling, an Ident's or Str's text (consumed);
// otherwise the empty text, nothing consumed.
std::string path_key_text(Parser& p);

// `column` unchanged, or when -> / ->> follow, "__JP_OBJ__" / "__JP_TEXT__" + the column and the
// path keys joined by "__".
std::string parse_json_path(Parser& p, std::string column);

// ALL (nothing), a collection name, or public.name.
std::optional<std::string> parse_from_target(Parser& p);

// InvalidValue "ST_GeomFromGeoJSON: invalid JSON: " + the reader's message.
SqlError geojson_invalid_json_error(const JsonError& error);

}  // namespace varnoke::sql
