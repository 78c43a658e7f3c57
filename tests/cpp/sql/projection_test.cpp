/*
 * Checks how one item of a SELECT list is parsed. Plain columns, aggregates, functions, JSON paths
 * and CASE all become a Column whose name encodes the operation as text, while score expressions
 * become structured items. The encoded names are compared whole, or by start and end for a long
 * one, so a change to the encoding shows up here.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "sql/projection.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using testing::parser_for;
using K = SqlErrorKind;
using Item = ProjectionItem;

// Parses one item and also checks that nothing is left unread. That check only records a failure,
// so the item is still returned for comparison. When the parser throws, the check is not reached,
// which lets the error cases use texts with tokens left over.
Item item(std::string_view text, std::vector<json::Value> params = {}) {
  Parser p = parser_for(text, std::move(params));
  Item out = parse_projection_item(p);
  EXPECT_TRUE(p.at_end()) << text << " stopped at " << p.peek().debug_fmt();
  return out;
}

Item column(std::string name) { return {Item::Column{std::move(name)}}; }

TEST(SqlProjection, EncodedColumnNames) {
  // An alias is put in front as `__AS__`, the alias and the byte \x01, followed by the encoded
  // item. A table prefix is dropped, functions match in any case, and column names keep theirs.
  // Numbers lose their fraction, so SUBSTRING with 1.7 and 2.2 ends in `1_2`. In new rows, mind
  // that a hex escape runs on over hex digits: a name starting with a to f directly after \x01
  // would be swallowed by it.
  const std::pair<const char*, std::string> cases[] = {
      {"name", "name"},
      {"name AS n", std::string("__AS__n\x01name")},
      {"t.name AS n", std::string("__AS__n\x01name")},
      {"t.'name'", "name"},
      {"count", "count"},
      {"count(*)", "__AGG__COUNT__*"},
      {"COUNT(DISTINCT city) AS c", std::string("__AS__c\x01__AGG__COUNTD__city")},
      {"count(city)", "__AGG__COUNT__city"},
      {"sum(price)", "__AGG__SUM__price"},
      {"avg(Price)", "__AGG__AVG__Price"},
      {"min(p)", "__AGG__MIN__p"},
      {"MAX(p) AS m", std::string("__AS__m\x01__AGG__MAX__p")},
      {"year(created) AS y", std::string("__AS__y\x01__FUNC__YEAR__created")},
      {"quarter(d)", "__FUNC__QUARTER__d"},
      {"day(d)", "__FUNC__DAY__d"},
      {"dow(d)", "__FUNC__DOW__d"},
      {"hour(d)", "__FUNC__HOUR__d"},
      {"month(d)", "__FUNC__MONTH__d"},
      {"minute(d)", "__FUNC__MINUTE__d"},
      {"second(d) AS s", std::string("__AS__s\x01__FUNC__SECOND__d")},
      {"age_days(d)", "__FUNC__AGE_DAYS__d"},
      {"age_hours(d)", "__FUNC__AGE_HOURS__d"},
      {"json_array_length(tags)", "__FUNC__JSON_ARRAY_LENGTH__tags"},
      {"len(name)", "__FUNC__LEN__name"},
      {"length(name)", "__FUNC__LENGTH__name"},
      {"trim(name)", "__FUNC__TRIM__name"},
      {"ltrim(name)", "__FUNC__LTRIM__name"},
      {"rtrim(name)", "__FUNC__RTRIM__name"},
      {"upper(name)", "__FUNC__UPPER__name"},
      {"SUBSTRING(name, 0, 3)", "__FUNC__SUBSTRING__name__0_3"},
      {"SUBSTRING(name, 1.7, 2.2)", "__FUNC__SUBSTRING__name__1_2"},
      {"DATE_TRUNC('month', ts)", "__FUNC__DATE_TRUNC__month__ts"},
      {"DATE_TRUNC('month', ts) AS m", std::string("__AS__m\x01__FUNC__DATE_TRUNC__month__ts")},
      {"REPLACE(name, 'a', 'b')", "__FUNC__REPLACE__name__a__b"},
      {"CONCAT(name, '!')", "__FUNC__CONCAT__name__!"},
      {"UUIDV4()", "__FUNC__UUIDV4__"},
      {"uuidv5('ns', 'n')", "__FUNC__UUIDV5__ns__n"},
      {"now()", "__FUNC__NOW__"},
      {"NOW() AS t", std::string("__AS__t\x01__FUNC__NOW__")},
      {"ST_Centroid(geom) AS c", std::string("__AS__c\x01__ST_Centroid__geom")},
      {"ST_AsGeoJSON(geom)", "__ST_AsGeoJSON__geom"},
      {"data->'a'->>'b' AS x", std::string("__AS__x\x01__JP_TEXT__data__a__b")},
      {"data->'a'", "__JP_OBJ__data__a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(item(text), column(expected)) << text;
}

TEST(SqlProjection, FormsThatLeaveTokensToTheCaller) {
  // Here the alias is left for the caller to read, so item(), which demands that the whole text is
  // used, cannot serve.
  Parser lower = parser_for("lower(name) AS n");
  EXPECT_EQ(parse_projection_item(lower), column("__FUNC__LOWER__name"));
  EXPECT_TRUE(lower.at_keyword(Keyword::As));
}

TEST(SqlProjection, CaseColumn) {
  // A CASE is stored as JSON inside the column name. A bare column has an empty `var`, and a
  // missing ELSE becomes null.
  EXPECT_EQ(item("CASE WHEN age > 30 THEN 'old' END"),
            column("__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"age\",\"op\":\"Gt\",\"val\":30},\"old\"]],"
                   "\"else_val\":null}"));
  // Of two ELSE parts the last one counts, so the null gives way to "z". The alias stays outside
  // the JSON, in front of it.
  Item aliased = item("CASE WHEN a = 1 THEN 'x' WHEN b ILIKE 'y%' THEN 2 ELSE null ELSE 'z' END AS c");
  const std::string& name = std::get<Item::Column>(aliased.v).name;
  EXPECT_TRUE(name.starts_with(std::string("__AS__c\x01__CASE__{\"branches\":[[{"))) << name;
  EXPECT_TRUE(name.ends_with(",\"else_val\":\"z\"}")) << name;
}

TEST(SqlProjection, ScoreItems) {
  // BM25 alone needs no alias and has an item type of its own. Arithmetic around it makes a Scored
  // item, which must be named.
  EXPECT_EQ(item("BM25(body, 'cat')"), (Item{Item::Bm25Column{"body", "cat"}}));
  EXPECT_EQ(item("BM25(body, 'cat') * 2 AS s"),
            (Item{Item::Scored{ScoreExpr::Mul{ScoreExpr(ScoreExpr::Bm25{"body", "cat"}), ScoreExpr(ScoreExpr::Lit{2})},
                               "s"}}));
  // A vector score is a Scored item even without arithmetic.
  EXPECT_EQ(item("vector_cosine(emb, [1]) AS sim"),
            (Item{Item::Scored{ScoreExpr::VectorCosine{"emb", {1.0f}}, "sim"}}));
}

TEST(SqlProjection, Errors) {
  // Arguments must not contain `__`, because that is what separates the parts of an encoded name:
  // CONCAT(name, 'a__b') would end in `name__a__b`, just like two arguments a and b. The rule
  // covers literals as well as bound values. An unknown function is reported in the case it was
  // written in, without its table prefix.
  const std::tuple<const char*, std::vector<json::Value>, K, const char*> cases[] = {
      {"BM25(body, 'cat') * 2", {}, K::InvalidValue, "invalid value: score expression in SELECT requires AS alias"},
      {"SEARCH_SCORE('x')", {}, K::InvalidValue, "invalid value: score expression in SELECT requires AS alias"},
      {"CASE END", {}, K::InvalidValue, "invalid value: CASE requires at least one WHEN branch"},
      {"CASE WHEN a = 1 'x' END", {}, K::Expected, "expected THEN, got `Str(\"x\")`"},
      {"CASE WHEN a = 1 THEN 'x'", {}, K::UnexpectedEof, "unexpected end of input, expected END"},
      {"CASE WHEN a LIKE 1 THEN 'x' END",
       {},
       K::Expected,
       "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`"},
      {"SUBSTRING(name, -1, 3)",
       {},
       K::InvalidValue,
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SUBSTRING(name, 0, 100000001)",
       {},
       K::InvalidValue,
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"5", {}, K::Expected, "expected identifier, got `Num(5.0)`"},
      {"CONCAT(name, $1)",
       {json::Value("a__b")},
       K::InvalidValue,
       "invalid value: CONCAT argument must not contain \"__\""},
      {"REPLACE(name, 'x', $1)",
       {json::Value("__FUNC__NOW__")},
       K::InvalidValue,
       "invalid value: REPLACE argument must not contain \"__\""},
      {"UUIDV5($1, 'n')",
       {json::Value("a__")},
       K::InvalidValue,
       "invalid value: UUIDV5 argument must not contain \"__\""},
      {"DATE_TRUNC('mon__th', ts)", {}, K::InvalidValue, "invalid value: DATE_TRUNC argument must not contain \"__\""},
      {"foo(x)", {}, K::InvalidValue, "invalid value: unknown function foo"},
      {"t.FOO(x) AS y", {}, K::InvalidValue, "invalid value: unknown function FOO"},
  };
  for (const auto& [text, params, kind, message] : cases) EXPECT_SQL_ERROR(item(text, params), kind, message);
  // A single underscore is no separator and passes unchanged.
  EXPECT_EQ(item("CONCAT(name, $1)", {json::Value("a_b")}), column("__FUNC__CONCAT__name__a_b"));
}

}  // namespace
}  // namespace varnoke::sql
