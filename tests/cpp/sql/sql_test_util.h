// Helpers shared by the SQL front-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql::testing {

inline Parser parser_for(std::string_view text, std::vector<json::Value> params = {}) {
  return Parser(tokenize_sql(text), std::move(params));
}

// Runs `fn` and returns the SqlError it throws; fails the test when it throws nothing.
template <class Fn>
SqlError sql_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const SqlError& e) {
    return e;
  }
  ADD_FAILURE() << "no SqlError thrown";
  return SqlError("<none>");
}

#define EXPECT_SQL_ERROR(expr, kind_, message_)                                 \
  do {                                                                          \
    SqlError e_ = ::varnoke::sql::testing::sql_error_of([&] { (void)(expr); }); \
    EXPECT_EQ(e_.kind(), kind_);                                                \
    EXPECT_EQ(std::string(e_.what()), std::string(message_));                   \
  } while (0)

}  // namespace varnoke::sql::testing
