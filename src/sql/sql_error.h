// The 13 kinds of SqlError and the factories that render their message templates.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace varnoke {

enum class SqlErrorKind : std::uint8_t {
  Expected,
  UnexpectedEof,
  InvalidNumber,
  MissingInsertField,
  FieldCountMismatch,
  InvalidValue,
  IndexNotBuilt,
  IndexBuildFailed,
  NotInGroupBy,
  ParamOutOfRange,
  ParamType,
  Transaction,
  SchemaNotFound,
};

namespace sql_error {

SqlError expected(std::string_view expected, std::string_view got);  // expected {}, got `{}`
SqlError unexpected_eof(std::string_view expected);                  // unexpected end of input, expected {}
SqlError invalid_number(std::string_view text);                      // invalid number: `{}`
SqlError missing_insert_field(std::string_view field);               // INSERT requires a `{}` field
SqlError field_count_mismatch(std::uint64_t fields, std::uint64_t values);
SqlError invalid_value(std::string_view text);  // invalid value: {}
// A name written as a call that names no function where it stands: invalid value: unknown function {}
SqlError unknown_function(std::string_view name);
SqlError not_in_group_by(std::string_view column);
SqlError param_out_of_range(std::uint64_t index, std::uint64_t provided);
SqlError param_type(std::uint64_t index, std::string_view expected);  // parameter ${}: expected {}
SqlError transaction(std::string_view text);                          // transaction error: {}
SqlError schema_not_found(std::string_view schema);                   // schema "{}" does not exist

}  // namespace sql_error

// InvalidValue carrying the reader's message, with " at line {} column {}" when it has a position.
SqlError json_error_to_sql_error(const JsonError& error);

}  // namespace varnoke
