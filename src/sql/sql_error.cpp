/*
 * Renders the message texts of SqlError and pairs each with its kind. The factories return the
 * error and leave throwing to the caller, and they build their text through one joining helper.
 * Errors with no kind of their own, such as an unknown function or a JSON error, are routed
 * through invalid_value and so share its prefix and kind.
 */
#include "sql/sql_error.h"

#include <string>

namespace varnoke::sql_error {

namespace {

// Copies the pieces into an owned string, so the views, including those of temporary to_string
// results, need to live only until the call returns.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

SqlError expected(std::string_view expected, std::string_view got) {
  return SqlError(cat({"expected ", expected, ", got `", got, "`"}), SqlErrorKind::Expected);
}

SqlError unexpected_eof(std::string_view expected) {
  return SqlError(cat({"unexpected end of input, expected ", expected}), SqlErrorKind::UnexpectedEof);
}

SqlError invalid_number(std::string_view text) {
  return SqlError(cat({"invalid number: `", text, "`"}), SqlErrorKind::InvalidNumber);
}

SqlError missing_insert_field(std::string_view field) {
  return SqlError(cat({"INSERT requires a `", field, "` field"}), SqlErrorKind::MissingInsertField);
}

SqlError field_count_mismatch(std::uint64_t fields, std::uint64_t values) {
  // With 3 fields and 2 values: field count (3) does not match value count (2).
  return SqlError(
      cat({"field count (", std::to_string(fields), ") does not match value count (", std::to_string(values), ")"}),
      SqlErrorKind::FieldCountMismatch);
}

SqlError invalid_value(std::string_view text) {
  return SqlError(cat({"invalid value: ", text}), SqlErrorKind::InvalidValue);
}

// The inner text is a temporary that lives until invalid_value has returned. The name foo gives:
// invalid value: unknown function foo.
SqlError unknown_function(std::string_view name) { return invalid_value(cat({"unknown function ", name})); }

SqlError not_in_group_by(std::string_view column) {
  return SqlError(
      cat({"column \"", column, "\" must appear in the GROUP BY clause or be used in an aggregate function"}),
      SqlErrorKind::NotInGroupBy);
}

SqlError param_out_of_range(std::uint64_t index, std::uint64_t provided) {
  // Index 3 with 2 parameters gives: parameter $3 out of range (only 2 parameter(s) provided).
  return SqlError(cat({"parameter $", std::to_string(index), " out of range (only ", std::to_string(provided),
                       " parameter(s) provided)"}),
                  SqlErrorKind::ParamOutOfRange);
}

SqlError param_type(std::uint64_t index, std::string_view expected) {
  return SqlError(cat({"parameter $", std::to_string(index), ": expected ", expected}), SqlErrorKind::ParamType);
}

SqlError transaction(std::string_view text) {
  return SqlError(cat({"transaction error: ", text}), SqlErrorKind::Transaction);
}

SqlError schema_not_found(std::string_view schema) {
  return SqlError(cat({"schema \"", schema, "\" does not exist"}), SqlErrorKind::SchemaNotFound);
}

}  // namespace varnoke::sql_error

namespace varnoke {

// A JsonError's display text already carries its position.
SqlError json_error_to_sql_error(const JsonError& error) { return sql_error::invalid_value(error.what()); }

}  // namespace varnoke
