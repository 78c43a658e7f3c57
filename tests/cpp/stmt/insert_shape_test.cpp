// A one-row INSERT run again from its remembered shape gives what the parser gives, parameters
// bound afresh, errors included.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "../sql/sql_test_util.h"
#include "sql/insert.h"
#include "sql/insert_shape.h"
#include "sql/statements.h"

namespace varnoke::sql {
namespace {

using Params = std::vector<json::Value>;

// The statement the parser proper makes of an INSERT text, bypassing any remembered shape.
Statement parsed_without_shape(std::string_view text, Params params) {
  // The parser is stepped once before parse_insert_into gets it, so that routine starts one token
  // into the text; build_insert_statement then makes the statement from what it returns.
  Parser p = testing::parser_for(text, std::move(params));
  p.advance();
  return build_insert_statement(parse_insert_into(p));
}

// The outcome of a parse as comparable text: the payload and slug, or the error's message.
std::string outcome(const std::function<Statement()>& parse) {
  // An SqlError becomes text so that failed parses compare like good ones. Another exception, such
  // as std::bad_variant_access when the statement is no Insert, leaves this function and fails the
  // test.
  try {
    Statement s = parse();
    const auto& insert = std::get<Statement::Insert>(s.v);
    std::string out = insert.collection + " " + insert.document.slug + " " + insert.document.payload;
    // A vector enters the text as its name and length: one named v with two floats adds " v:2".
    for (const auto& [name, floats] : insert.document.vectors) out += " " + name + ":" + std::to_string(floats.size());
    return out;
  } catch (const SqlError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(InsertShape, RerunsMatchTheParser) {
  struct Case {
    const char* text;
    Params first;
    // Often of another kind than the first set (null for a text, an array with a text in it for
    // one of numbers, a parameter too few), so a result tied to the first run's values or types
    // shows up as a difference.
    Params second;
  };
  json::Value vector(json::Array{json::Value(1), json::Value(2.5)});
  json::Value mixed(json::Array{json::Value(1), json::Value("x")});
  const Case cases[] = {
      {"INSERT INTO t (_key, name, n) VALUES ($1, $2, $3)", {"a", "Ann", 1}, {"b", "Bo", 2.5}},
      {"insert into public.t (_key, v, _key) values ($1, $2, 'other');", {"a", vector}, {"b", mixed}},
      {"INSERT INTO t (b, _key, a, b, z) VALUES ($2, $1, $2, TRUE, NULL)", {"k", "x"}, {"k2", json::Value()}},
      {"INSERT INTO t (_key, v, v) VALUES ($1, 'text', $2)", {"k", vector}, {"k", "later"}},
      {"INSERT INTO t (_key, doc) VALUES ($1, $2)", {"k", R"( {"b": 1, "a": [2]} )"}, {"k", "[oops]"}},
      {"INSERT INTO t (_key, _collection) VALUES ($1, $2)", {"k", "t"}, {"k", "u"}},
      {"INSERT INTO t (_key, n) VALUES ($1, $3)", {"k", 1, 2}, {"k", 1}},
      {"INSERT INTO t (_key) VALUES ($1)", {"k"}, {json::Value(5)}},
      {"INSERT INTO t (_id, select) VALUES ($1, -2.5)", {"x"}, {}},
      {"INSERT INTO t (a, b) VALUES ($1)", {1}, {2}},
  };
  for (const Case& c : cases) {
    // Going back to the first set after the second shows that a run, refused or not, leaves
    // nothing behind that changes a later run of the same text.
    for (const Params& params : {c.first, c.second, c.first}) {
      EXPECT_EQ(outcome([&] { return parse_statement(c.text, params); }),
                outcome([&] { return parsed_without_shape(c.text, params); }))
          << c.text;
    }
  }
}

TEST(InsertShape, OnlyPlainOneRowInsertsHaveAShape) {
  // A schema prefix of public, a quoted name with a space, a keyword used as a column and a mix of
  // parameter and literal are still plain.
  const char* plain[] = {
      "INSERT INTO t (_key) VALUES ('a')",
      "INSERT INTO public.t (\"a b\", values) VALUES ($1, 1)",
  };
  for (const char* text : plain) EXPECT_TRUE(compile_insert_shape(tokenize_sql(text))) << text;
  const char* others[] = {
      "INSERT INTO t (_key) VALUES ('a'), ('b')",       // several rows
      "INSERT INTO t (_key) VALUES ('a') RETURNING *",  // trailing tokens
      "INSERT INTO t (_key, at) VALUES ('a', NOW())",   // evaluated at each run
      "INSERT INTO t (_key, v) VALUES ('a', [1, 2])",
      "INSERT INTO x.t (_key) VALUES ('a')",
      "INSERT INTO t (_key) VALUES (x)",
      "DELETE FROM t",
  };
  for (const char* text : others) EXPECT_FALSE(compile_insert_shape(tokenize_sql(text))) << text;
}

// A text seen before keeps its own shape even after many others were remembered.
TEST(InsertShape, ManyTextsStayCorrect) {
  for (int round = 0; round < 3; ++round) {
    // Between two uses of one text the other nineteen are parsed, so rounds two and three ask for
    // texts that are no longer the latest.
    for (int i = 0; i < 20; ++i) {
      std::string text = "INSERT INTO t" + std::to_string(i) + " (_key, n) VALUES ($1, " + std::to_string(i) + ")";
      Statement s = parse_statement(text, {json::Value("k")});
      const auto& insert = std::get<Statement::Insert>(s.v);
      EXPECT_EQ(insert.document.slug, "t" + std::to_string(i) + "/k");
      // For i = 7 the payload is {"_collection":"t7","_id":"t7/k","_key":"k","n":7.0}: the
      // collection and id are filled in, and the literal 7 is written as 7.0.
      EXPECT_EQ(insert.document.payload, R"({"_collection":"t)" + std::to_string(i) + R"(","_id":"t)" +
                                             std::to_string(i) + R"(/k","_key":"k","n":)" + std::to_string(i) + ".0}");
    }
  }
}

}  // namespace
}  // namespace varnoke::sql
