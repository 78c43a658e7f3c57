/*
 * Feeds short SQL texts to the token cursor and to the literal parsers, and checks the values
 * returned, the tokens left and the exact kind and wording of errors. parser_for builds a Parser
 * from a text and optional bound values for `$1`, `$2` and so on. Successive calls in a test share
 * that parser, so an expectation depends on where the call before it left the cursor, after a
 * failure too. Reordering calls, or the tokens in a text, therefore changes what the later lines
 * test. The vector tests compare the path for written literals with the one for bound arrays.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "sql/literals.h"
#include "sql/projection.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using testing::parser_for;
using K = SqlErrorKind;

// Eof is sticky: once the tokens run out, advance() returns it again on each call instead of
// running past the end.
TEST(SqlParserCursor, AdvanceStopsAtEof) {
  Parser p = parser_for("a");
  EXPECT_EQ(p.advance().text, "a");
  EXPECT_TRUE(p.advance().is(TokenKind::Eof));
  EXPECT_TRUE(p.advance().is(TokenKind::Eof));
  EXPECT_TRUE(p.at_end());
}

TEST(SqlParserCursor, Expectations) {
  Parser p = parser_for("name");
  EXPECT_SQL_ERROR(p.expect_keyword(Keyword::From, "FROM"), K::Expected, "expected FROM, got `Ident(\"name\")`");
  EXPECT_EQ(p.peek().text, "name");  // not consumed
  // Steps over `name` by hand, so that the same expectation now meets the end of input and reports
  // UnexpectedEof instead of Expected.
  p.advance();
  EXPECT_SQL_ERROR(p.expect_keyword(Keyword::From, "FROM"), K::UnexpectedEof, "unexpected end of input, expected FROM");

  // A quoted string is accepted as an identifier too, and gives its text without the quotes.
  Parser q = parser_for("'quoted' count , )");
  EXPECT_EQ(q.expect_ident(), "quoted");
  EXPECT_EQ(q.expect_ident(), "count");
  EXPECT_SQL_ERROR(q.expect_ident(), K::Expected, "expected identifier, got `Comma`");
  EXPECT_TRUE(q.at(TokenKind::RParen));  // the failing comma was consumed
  // Unlike expect_ident above, a failing expect_lparen leaves its token in place: the next line
  // still finds the `)` to consume.
  EXPECT_SQL_ERROR(q.expect_lparen(), K::Expected, "expected (, got `RParen`");
  q.expect_rparen();
  EXPECT_SQL_ERROR(q.expect_ident(), K::UnexpectedEof, "unexpected end of input, expected identifier");
  EXPECT_SQL_ERROR(q.expect_comma(), K::UnexpectedEof, "unexpected end of input, expected ,");
  EXPECT_SQL_ERROR(q.expect_rbracket(), K::UnexpectedEof, "unexpected end of input, expected ]");
}

TEST(SqlParserCursor, CondOp) {
  Parser p = parser_for("= != <> < > <= >= ILIKE");
  const CondOp expected[] = {CondOp::Eq, CondOp::Neq, CondOp::Neq, CondOp::Lt,
                             CondOp::Gt, CondOp::Lte, CondOp::Gte, CondOp::ILike};
  // Eight spellings give seven distinct operators, because `!=` and `<>` both mean Neq.
  for (CondOp op : expected) EXPECT_EQ(parse_cond_op(p), op);
  // Running out of input here is an Expected error that names `Eof`, not UnexpectedEof as in the
  // expect_ functions above.
  EXPECT_SQL_ERROR(parse_cond_op(p), K::Expected,
                   "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`");
  // LIKE is a keyword to the lexer but no comparison operator to this function; only ILIKE is.
  Parser like = parser_for("LIKE");
  EXPECT_SQL_ERROR(parse_cond_op(like), K::Expected,
                   "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`");
}

TEST(SqlLiterals, StringLiteral) {
  // Placeholders count from one and may come in any order: `$2` gives "abc", while `$1` holds a
  // number and is refused. A failed call still consumes its token, which is how the next line gets
  // to `$3` and then to 5.
  Parser p = parser_for("'x' $2 $1 $3 5", {json::Value(1), json::Value("abc")});
  EXPECT_EQ(parse_string_literal(p), "x");
  EXPECT_EQ(parse_string_literal(p), "abc");
  EXPECT_SQL_ERROR(parse_string_literal(p), K::ParamType, "parameter $1: expected string");
  EXPECT_SQL_ERROR(parse_string_literal(p), K::ParamOutOfRange,
                   "parameter $3 out of range (only 2 parameter(s) provided)");
  EXPECT_SQL_ERROR(parse_string_literal(p), K::Expected, "expected string literal, got `Num(5.0)`");
  EXPECT_SQL_ERROR(parse_string_literal(p), K::UnexpectedEof, "unexpected end of input, expected string literal");
}

TEST(SqlLiterals, NumbersAndCounts) {
  // A count drops the fraction, so 2.9 gives 2. A bound string is not converted, even when it
  // reads as a number, as "10" does.
  Parser p = parser_for("2.9 $1 $2 x", {json::Value(10), json::Value("10")});
  EXPECT_EQ(parse_count(p), 2u);
  EXPECT_EQ(parse_count(p), 10u);
  EXPECT_SQL_ERROR(parse_number(p), K::ParamType, "parameter $2: expected number");
  EXPECT_SQL_ERROR(parse_number(p), K::Expected, "expected number, got `Ident(\"x\")`");
  EXPECT_SQL_ERROR(parse_number(p), K::UnexpectedEof, "unexpected end of input, expected number");

  // A count refuses negative and non-finite values instead of wrapping or clamping them. The
  // message prints whole numbers without a fraction, so -1.0 appears as -1.
  const std::pair<double, const char*> refused[] = {
      {-1.0, "-1"}, {-2.5, "-2.5"}, {-INFINITY, "-inf"}, {INFINITY, "inf"}, {NAN, "NaN"}};
  for (auto [value, text] : refused) {
    Parser q = parser_for("$1", {json::Value(value)});
    EXPECT_SQL_ERROR(parse_count(q), K::InvalidValue,
                     std::string("invalid value: expected non-negative integer, got ") + text);
  }
  // The sign is judged by value and not by the sign bit, so negative zero is an ordinary zero.
  Parser zero = parser_for("$1 1e30", {json::Value(-0.0)});
  EXPECT_EQ(parse_count(zero), 0u);
  // A finite number too large for 64 bits saturates at the maximum, where infinity is an error.
  Parser huge = parser_for("100000000000000000000000");
  EXPECT_EQ(parse_count(huge), UINT64_MAX);
}

TEST(SqlLiterals, Values) {
  Parser p = parser_for(
      "NULL true FALSE 'x' 5 $1 [1, -2 ,, 3.5] now() st_geomfromgeojson('{\"type\":\"Point\",\"coordinates\":[1,2]}')",
      {json::Value(5)});
  EXPECT_TRUE(parse_value(p).is_null());
  EXPECT_EQ(parse_value(p), json::Value(true));
  EXPECT_EQ(parse_value(p), json::Value(false));
  EXPECT_EQ(parse_value(p), json::Value("x"));
  json::Value five = parse_value(p);
  // A number written in the text becomes a double, while a bound integer keeps its own type, as
  // `$1` shows below.
  EXPECT_TRUE(five.is_f64());
  EXPECT_EQ(five, json::Value(5.0));
  json::Value param = parse_value(p);
  EXPECT_TRUE(param.is_u64());
  // Commas only separate: the doubled one adds no element and no null.
  EXPECT_EQ(parse_value(p), json::Value(json::Array{json::Value(1.0), json::Value(-2.0), json::Value(3.5)}));
  json::Value now = parse_value(p);
  EXPECT_TRUE(now.is_u64());
  // The clock moves, so this is a lower bound. It still tells the unit apart: a count of seconds
  // would be far below it.
  EXPECT_GT(now.as_u64(), 1600000000000u);
  json::Value geometry = parse_value(p);
  // An assertion that ends the test, because the next line dereferences the result of get().
  ASSERT_TRUE(geometry.is_object());
  EXPECT_EQ(*geometry.get("type"), json::Value("Point"));
}

TEST(SqlLiterals, ValueErrors) {
  // The name NOW, in either case, commits the parser to a call, so a missing parenthesis is an
  // error and not another kind of value. An empty text reports UnexpectedEof, whereas an array
  // left open reports Expected with `Eof` as the token found.
  const std::tuple<const char*, K, const char*> cases[] = {
      {"now", K::UnexpectedEof, "unexpected end of input, expected ("},
      {"NOW x", K::Expected, "expected (, got `Ident(\"x\")`"},
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\"}')", K::InvalidValue,
       "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and \"coordinates\" or "
       "\"geometries\")"},
      {"select", K::Expected, "expected value, got `Kw(Select)`"},
      {"", K::UnexpectedEof, "unexpected end of input, expected value"},
      {"[1, 'a']", K::Expected, "expected number or ], got `Str(\"a\")`"},
      {"[1, - 'a']", K::Expected, "expected number after -, got `Str(\"a\")`"},
      {"[1, 2", K::Expected, "expected number or ], got `Eof`"},
  };
  for (auto [text, kind, message] : cases) {
    Parser p = parser_for(text);
    EXPECT_SQL_ERROR(parse_value(p), kind, message);
  }
  // Four hundred nines exceed the largest double, about 1.8e308, and become infinity, which is
  // refused as a value.
  Parser overflow = parser_for(std::string(400, '9'));
  EXPECT_SQL_ERROR(parse_value(overflow), K::InvalidNumber, "invalid number: `inf`");
  Parser bad_json = parser_for("ST_GeomFromGeoJSON('{nope')");
  SqlError e = testing::sql_error_of([&] { parse_value(bad_json); });
  EXPECT_EQ(e.kind(), K::InvalidValue);
  // Only the start of the message is compared, since the rest describes the JSON fault itself.
  EXPECT_TRUE(std::string(e.what()).starts_with("invalid value: ST_GeomFromGeoJSON: invalid JSON: ")) << e.what();
}

TEST(SqlLiterals, Vectors) {
  // The sign may stand apart from its number: `- 2` is read as the single element -2.
  Parser p = parser_for("[] [0.1, - 2]");
  EXPECT_TRUE(parse_vector(p).empty());
  EXPECT_EQ(parse_vector(p), (std::vector<float>{0.1f, -2.0f}));
  // Bound arrays may mix integers and fractions. One element that is no number refuses the whole
  // array, with the same message as a bound value that is no array at all.
  Parser q = parser_for("$1 $2 $3 $4", {json::Value(json::Array{json::Value(1), json::Value(-2), json::Value(3.5)}),
                                        json::Value(json::Array{}),
                                        json::Value(json::Array{json::Value(1), json::Value("x")}), json::Value(7)});
  EXPECT_EQ(parse_vector(q), (std::vector<float>{1.0f, -2.0f, 3.5f}));
  EXPECT_TRUE(parse_vector(q).empty());
  EXPECT_SQL_ERROR(parse_vector(q), K::ParamType, "parameter $3: expected array of numbers");
  EXPECT_SQL_ERROR(parse_vector(q), K::ParamType, "parameter $4: expected array of numbers");
}

// Vectors end up in logged plans as JSON, which has no infinity or NaN: elements that overflow a
// 32-bit float are refused, in literals and in bound arrays alike.
TEST(SqlLiterals, VectorElementsWithinF32) {
  const std::string e39 = "1" + std::string(39, '0');  // no exponent form in SQL text
  const std::string huge(400, '9');                    // infinite as a double
  // 1e39 and 3.5e38 fit a double but exceed the largest float, about 3.4028e38. In the last row
  // the minus is a sign and no subtraction: 2 is one element and the negative number the next.
  const std::pair<std::string, const char*> literals[] = {
      {"[" + e39 + "]", "1e39"}, {"[1, -" + e39 + "]", "-1e39"}, {"[- 35" + std::string(37, '0') + "]", "-3.5e38"},
      {"[" + huge + "]", "inf"}, {"[2 -" + huge + "]", "-inf"},
  };
  for (const auto& [text, shown] : literals) {
    const std::string message = std::string("invalid value: vector element out of f32 range: ") + shown;
    Parser p = parser_for(text);
    EXPECT_SQL_ERROR(parse_vector(p), K::InvalidValue, message);
    // A second parser is needed because the first has already consumed tokens. parse_value must
    // apply the same limit as parse_vector.
    Parser value = parser_for(text);
    EXPECT_SQL_ERROR(parse_value(value), K::InvalidValue, message);
  }
  const std::pair<double, const char*> bound[] = {
      {1e39, "1e39"},
      {-3.5e38, "-3.5e38"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto [x, shown] : bound) {
    EXPECT_SQL_ERROR(convert_param_vector(json::Array{json::Value(1), json::Value(x)}, 2), K::InvalidValue,
                     std::string("invalid value: vector element out of f32 range: ") + shown);
  }
  // The largest float and what rounds to it stay, as do the smallest ones and what rounds to zero.
  Parser edges = parser_for("[340282346638528859811704183484516925440, -340282356" + std::string(30, '0') + ", 0." +
                            std::string(44, '0') + "1, 0." + std::string(49, '0') + "1]");
  // 3.40282356e38 lies above FLT_MAX but less than half a float step away, so it rounds down to
  // it. 1e-45 rounds to the smallest subnormal float, and 1e-50 to zero.
  EXPECT_EQ(parse_vector(edges), (std::vector<float>{FLT_MAX, -FLT_MAX, 1e-45f, 0.0f}));
  EXPECT_EQ(convert_param_vector(json::Array{json::Value(3.40282356e38), json::Value(std::int64_t{1} << 62)}, 1),
            (std::vector<float>{FLT_MAX, 0x1p62f}));
}

TEST(SqlLiterals, JsonPaths) {
  // The path is folded into one column name: the prefix tells text from object, and the column and
  // its keys follow, joined by `__`. Without an arrow the column comes back unchanged; an arrow
  // with nothing after it adds an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"->'a'->>'b'", "__JP_TEXT__col__a__b"},
      {"->'a'", "__JP_OBJ__col__a"},
      {"->'a'->'b'", "__JP_OBJ__col__a__b"},
      {"->select->>x", "__JP_TEXT__col__select__x"},
      {"", "col"},
      {"->", "__JP_OBJ__col__"},
  };
  for (auto [text, expected] : cases) {
    Parser p = parser_for(text);
    EXPECT_EQ(parse_json_path(p, "col"), expected) << text;
  }
  // `->>` yields text, which has no members to descend into, so it ends the path and a following
  // arrow stays unread.
  Parser stop = parser_for("->>'a'->'b'");
  EXPECT_EQ(parse_json_path(stop, "col"), "__JP_TEXT__col__a");
  EXPECT_TRUE(stop.at(TokenKind::Arrow));
}

TEST(SqlLiterals, FromTarget) {
  // ALL is reported as no name. The schema `public` is accepted in any case and dropped, and
  // another schema is an error.
  Parser all = parser_for("ALL");
  EXPECT_EQ(parse_from_target(all), std::nullopt);
  Parser users = parser_for("users");
  EXPECT_EQ(parse_from_target(users), "users");
  Parser pub = parser_for("PUBLIC.users");
  EXPECT_EQ(parse_from_target(pub), "users");
  Parser other = parser_for("other.users");
  EXPECT_SQL_ERROR(parse_from_target(other), K::SchemaNotFound, "schema \"other\" does not exist");
  // Quotes are refused here, although expect_ident takes a quoted name.
  Parser quoted = parser_for("'users'");
  EXPECT_SQL_ERROR(parse_from_target(quoted), K::Expected, "expected collection name or ALL, got `Str(\"users\")`");
  Parser end = parser_for("");
  EXPECT_SQL_ERROR(parse_from_target(end), K::UnexpectedEof,
                   "unexpected end of input, expected collection name or ALL");
}

}  // namespace
}  // namespace varnoke::sql
