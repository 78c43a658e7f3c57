/*
 * Fixes the wording and the kind of SQL errors, first as raised by real queries, then as built
 * directly by the sql_error functions, and last as made from plain text. Messages are compared in
 * full, because kind and text have to agree for whoever reads either of them.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "sql/query.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using K = SqlErrorKind;

TEST(SqlError, TemplatesTriggeredByQueries) {
  // Parameters count from 1, so $3 with two values is out of range. A string "10" is not converted
  // to a number for LIMIT.
  const std::tuple<const char*, std::vector<json::Value>, K, const char*> cases[] = {
      {"SELECT * FORM t", {}, K::Expected, "expected FROM, got `Ident(\"FORM\")`"},
      {"SELECT *", {}, K::UnexpectedEof, "unexpected end of input, expected FROM"},
      {"SELECT * FROM t WHERE x = 1.2.3", {}, K::InvalidNumber, "invalid number: `1.2.3`"},
      {"SELECT * FROM t LIMIT -1", {}, K::InvalidValue, "invalid value: expected non-negative integer, got -1"},
      {"SELECT name, city FROM users GROUP BY city",
       {},
       K::NotInGroupBy,
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT * FROM t WHERE x = $1",
       {},
       K::ParamOutOfRange,
       "parameter $1 out of range (only 0 parameter(s) provided)"},
      {"SELECT * FROM t WHERE x = $3",
       {json::Value(1), json::Value(2)},
       K::ParamOutOfRange,
       "parameter $3 out of range (only 2 parameter(s) provided)"},
      {"SELECT * FROM t LIMIT $1", {json::Value("10")}, K::ParamType, "parameter $1: expected number"},
      {"SELECT * FROM other.users", {}, K::SchemaNotFound, "schema \"other\" does not exist"},
  };
  for (const auto& [text, params, kind, message] : cases) EXPECT_SQL_ERROR(parse_query(text, params), kind, message);
}

TEST(SqlError, TemplatesOfStatementErrors) {
  // These are built without running a query. For the count mismatch the number of fields comes
  // first, then the number of values.
  const std::tuple<SqlError, K, const char*> cases[] = {
      {sql_error::missing_insert_field("_key"), K::MissingInsertField, "INSERT requires a `_key` field"},
      {sql_error::field_count_mismatch(3, 2), K::FieldCountMismatch, "field count (3) does not match value count (2)"},
      {sql_error::transaction("no open transaction"), K::Transaction, "transaction error: no open transaction"},
  };
  for (const auto& [error, kind, message] : cases) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(std::string(error.what()), message);
  }
}

TEST(SqlError, PlainDisplayTextIsInvalidValueKind) {
  // An error made from text alone gets the InvalidValue kind, but the text is kept as given,
  // without the "invalid value: " prefix.
  SqlError e("table 'x' does not exist");
  EXPECT_EQ(e.kind(), K::InvalidValue);
  EXPECT_STREQ(e.what(), "table 'x' does not exist");
}

}  // namespace
}  // namespace varnoke::sql
