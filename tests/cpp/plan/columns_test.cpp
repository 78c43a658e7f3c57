/*
 * Checks how column names stored in a plan are decoded: the value they read from a JSON document,
 * the name they output, the name left without an alias, and the aggregate they stand for. A prefix
 * in the name selects the kind of column, and the byte 0x01 ends an alias. In the value tables col
 * builds a Column, evaluates it on a parsed document and turns the result into text to compare.
 * The last test fills AggState by hand, so finishing an aggregate is checked apart from reading
 * rows.
 */
#include "plan/columns.h"

#include <gtest/gtest.h>

#include "plan/aggregate.h"
#include "plan/plan_json.h"

namespace varnoke {
namespace {

using json::Value;

Value doc(std::string_view text) { return json::parse(text); }

std::string col(std::string_view name, std::string_view document) {
  auto v = Column(std::string(name)).value(doc(document));
  return v ? json::to_string(*v) : "<none>";
}

// serialize_plain_case appends to the string it gets, so the prefix put there first stays in front
// of the JSON and the result is a complete column name.
std::string case_column(const PlainCase& pc) {
  std::string name = "__CASE__";
  serialize_plain_case(pc, name);
  return name;
}

TEST(Columns, MembersAliasesAndPrefixes) {
  struct Case {
    std::string name;
    const char* document;
    const char* result;
  };
  // A dotted name is one member name, not a path: "a.b" yields 2, not the nested 1. Two aliases
  // come off before price is read, but "__AS__x" has no 0x01 and is looked up whole. A text path
  // leaves a string as it is and writes other values as JSON text, so 1234 becomes "1234" and an
  // object gets sorted keys. The centroid reads the geometry member whatever follows its prefix.
  const Case cases[] = {
      {"price", R"({"price":3})", "3"},
      {"a.b", R"({"a":{"b":1},"a.b":2})", "2"},
      {"_key", R"({"_key":"k1"})", "\"k1\""},
      {"missing", R"({"a":1})", "<none>"},
      {"n", R"({"n":null})", "null"},
      {"a", R"([1])", "<none>"},
      {std::string("__AS__total\x01__AS__t\x01price"), R"({"price":7})", "7"},
      {"__AS__x", R"({"__AS__x":1})", "1"},
      {"__AGG__SUM__price", R"({"price":7})", "<none>"},
      {"__JP_TEXT__address__city", R"({"address":{"city":"Oslo"}})", "\"Oslo\""},
      {"__JP_TEXT__address__zip", R"({"address":{"zip":1234}})", "\"1234\""},
      {"__JP_TEXT__address__zip", R"({"address":{"zip":{"b":[true,null],"a":1}}})", R"("{\"a\":1,\"b\":[true,null]}")"},
      {"__JP_TEXT__address__city", R"({"address":"x"})", "<none>"},
      {"__JP_OBJ__address__zip", R"({"address":"x"})", "<none>"},
      {"__JP_OBJ__address", R"({"address":{"city":"Oslo"}})", R"({"city":"Oslo"})"},
      {"__JP_OBJ__", R"({"":5})", "5"},
      {"__JP_OBJ__a__b", R"({"a":{}})", "<none>"},
      {"__JP_OBJ__a_b__c", R"({"a_b":{"c":1}})", "1"},
      {"__ST_AsGeoJSON__geo", R"({"geo":"x"})", R"("\"x\"")"},
      {"__ST_AsGeoJSON__geo", R"({"geo":{"type":"Point","coordinates":[1,2]}})",
       R"("{\"coordinates\":[1,2],\"type\":\"Point\"}")"},
      {"__ST_AsGeoJSON__geo", R"({"x":1})", "<none>"},
      {"__ST_Centroid__loc", R"({"name":"x"})", "<none>"},
      {"__ST_Centroid__ignored", R"({"geometry":{"type":"Point","coordinates":[10,60]}})",
       R"({"coordinates":[10.0,60.0],"type":"Point"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(col(c.name, c.document), c.result) << c.name;
  }
}

TEST(Columns, FieldNameForms) {
  for (const char* name : {"age", "a.b", "_key", "x_y"}) EXPECT_TRUE(is_plain_field(name)) << name;
  for (const char* name : {"__AS__x", "a->b", "count(*)", "*", "f(x", "a)"}) EXPECT_FALSE(is_plain_field(name)) << name;
  EXPECT_TRUE(is_json_path("__JP_TEXT__a__b"));
  EXPECT_TRUE(is_json_path("__JP_OBJ__a"));
  EXPECT_FALSE(is_json_path("__AS__p\x01__JP_OBJ__a"));
  // True does not prove a plain field: an aggregate, a CASE and an aliased function get it too.
  // The names refused below start directly with a function or path prefix.
  for (const char* name : {"a", "__AGG__SUM__x", "__CASE__{}", "__AS__n\x01__FUNC__UPPER__a"}) {
    EXPECT_TRUE(reads_top_level_member(name)) << name;
  }
  for (const char* name : {"__FUNC__UPPER__a", "__JP_TEXT__a", "__JP_OBJ__a__b"}) {
    EXPECT_FALSE(reads_top_level_member(name)) << name;
  }
}

// What the executors read of a column: its output name, the name without one alias, and the
// aggregate it computes (under one alias at most).
TEST(Columns, DecodedNames) {
  struct Case {
    std::string name;
    std::string output;
    std::string unaliased;
  };
  // Without 0x01 an alias prefix still supplies the output name, but nothing is stripped:
  // "__AS__plain" is shown as plain and stays whole. An aggregate is shown as its function in
  // lower case, CountD as count, and a path as its last piece. Centroid and function columns keep
  // their encoded name.
  const Case cases[] = {
      {"age", "age", "age"},
      {"__AS_", "__AS_", "__AS_"},  // shorter than any prefix
      {"__AS__", "", "__AS__"},
      {"__AS__n\x01name", "n", "name"},
      {"__AS__plain", "plain", "__AS__plain"},
      {"__AS__a\x01__AS__b\x01c", "a", "__AS__b\x01c"},
      {"__AGG__SUM__price", "sum", "__AGG__SUM__price"},
      {"__AGG__CountD__x", "count", "__AGG__CountD__x"},
      {"__AGG__COUNT", "count", "__AGG__COUNT"},
      {"__JP_TEXT__data__a__b", "b", "__JP_TEXT__data__a__b"},
      {"__JP_OBJ__", "", "__JP_OBJ__"},
      {"__CASE__{}", "case", "__CASE__{}"},
      {"__ST_AsGeoJSON__geom", "geom", "__ST_AsGeoJSON__geom"},
      {"__ST_Centroid__geom", "__ST_Centroid__geom", "__ST_Centroid__geom"},
      {"__FUNC__UPPER__name", "__FUNC__UPPER__name", "__FUNC__UPPER__name"},
      {"a.b", "a.b", "a.b"},
  };
  for (const auto& c : cases) {
    const Column column(c.name);
    EXPECT_EQ(column.name(), c.name);
    EXPECT_EQ(column.output_name(), c.output) << c.name;
    EXPECT_EQ(column.unaliased(), c.unaliased) << c.name;
  }
}

TEST(Columns, AggregateColumns) {
  struct Case {
    const char* name;
    AggregateFunction function;
    const char* field;
    const char* text;
  };
  // The function name matches in either case, and one that is not known, such as MEDIAN, becomes
  // Other instead of failing. The field is the whole rest, so "sum__a__b" gives a__b, and a
  // missing field becomes "*". The text loses the alias but keeps its spelling.
  const Case cases[] = {
      {"__AGG__COUNT__*", AggregateFunction::Count, "*", "__AGG__COUNT__*"},
      {"__AGG__COUNT", AggregateFunction::Count, "*", "__AGG__COUNT"},
      {"__AGG__countd__x", AggregateFunction::CountDistinct, "x", "__AGG__countd__x"},
      {"__AS__total\x01__AGG__sum__a__b", AggregateFunction::Sum, "a__b", "__AGG__sum__a__b"},
      {"__AGG__Avg__x", AggregateFunction::Avg, "x", "__AGG__Avg__x"},
      {"__AGG__MIN__x", AggregateFunction::Min, "x", "__AGG__MIN__x"},
      {"__AGG__max__x", AggregateFunction::Max, "x", "__AGG__max__x"},
      {"__AGG__MEDIAN__x", AggregateFunction::Other, "x", "__AGG__MEDIAN__x"},
      {"__AGG__", AggregateFunction::Other, "*", "__AGG__"},
  };
  for (const auto& c : cases) {
    const Column column(c.name);
    const AggregateColumn* aggregate = column.aggregate();
    ASSERT_NE(aggregate, nullptr) << c.name;
    EXPECT_EQ(aggregate->function, c.function) << c.name;
    EXPECT_EQ(aggregate->field, c.field) << c.name;
    EXPECT_EQ(aggregate->text, c.text) << c.name;
    EXPECT_EQ(aggregate_column(c.text)->field, c.field) << c.name;
  }
  EXPECT_TRUE(Column("__AGG__COUNT__*").aggregate()->count_star());
  EXPECT_FALSE(Column("__AGG__COUNT__x").aggregate()->count_star());
  EXPECT_FALSE(Column("__AGG__SUM__*").aggregate()->count_star());
  // No 0x01: no alias, and the name is no aggregate. Under two aliases an aggregate is neither an
  // aggregate column nor a value.
  for (const char* name : {"__AGG_", "x", "__AS____AGG__SUM__x", "__AS__a\x01__AS__b\x01__AGG__SUM__x"}) {
    EXPECT_EQ(Column(name).aggregate(), nullptr) << name;
  }
  EXPECT_EQ(col("__AS__a\x01__AS__b\x01__AGG__SUM__x", R"({"x":1})"), "<none>");
  // Unlike Column, aggregate_column strips no alias, so its caller has to pass text that begins
  // with the aggregate prefix.
  EXPECT_FALSE(aggregate_column("__AS__t\x01__AGG__SUM__x"));
}

// The plan's JSON form keeps each column's name as written; a copy decodes the same.
TEST(Columns, PlanFormKeepsNames) {
  // The JSON spells the end of the alias as an escape. Reading turns it into the byte 0x01 at
  // which the name is split, and writing must restore the escape for the texts to match.
  const std::string text =
      R"({"Select":["a","__AS__n\u0001__AGG__COUNT__*","__CASE__{\"branches\":[],\"else_val\":1}"]})";
  const Step step = parse_step(text);
  std::string written;
  serialize_step(step, written);
  EXPECT_EQ(written, text);
  const auto& columns = std::get<Step::Select>(step.v).columns;
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[1].output_name(), "n");
  ASSERT_NE(columns[1].aggregate(), nullptr);
  const Step copy = step;
  EXPECT_EQ(copy, step);
  EXPECT_EQ(col(std::get<Step::Select>(copy.v).columns[2].name(), "{}"), "1");
  Value scratch;
  EXPECT_EQ(*std::get<Step::Select>(copy.v).columns[2].resolve(doc("{}"), scratch), Value(1));
}

TEST(Columns, CaseColumns) {
  PlainCase pc;
  pc.branches.push_back({CaseCond{"", "status", CondOp::Eq, "a"}, "active"});
  pc.branches.push_back({CaseCond{"", "status", CondOp::ILike, "pend%"}, "pending"});
  // Branches are tried in order, so this one is reached after both status tests fail, and it then
  // catches documents that lack the member.
  pc.branches.push_back({CaseCond{"", "missing", CondOp::Eq, nullptr}, "no status"});
  pc.else_val = "other";
  const std::string name = case_column(pc);
  EXPECT_EQ(col(name, R"({"status":"a"})"), "\"active\"");
  EXPECT_EQ(col(name, R"({"status":"PENDING"})"), "\"pending\"");
  EXPECT_EQ(col(name, R"({"status":"x"})"), "\"no status\"");  // a missing member compares as null
  EXPECT_EQ(col(name, R"(7)"), "\"no status\"");
  EXPECT_EQ(col(name + " \n", R"({"status":"a"})"), "\"active\"");
  // Whitespace after the CASE JSON is accepted, other text is not. A body that cannot be read
  // gives null rather than no value.
  EXPECT_EQ(col(name + " x", R"({"status":"a"})"), "null");
  EXPECT_EQ(col("__CASE__{not json", R"({"status":"a"})"), "null");
  EXPECT_EQ(col(std::string("__AS__s\x01") + name, R"({"status":"a"})"), "\"active\"");

  PlainCase numbers;
  numbers.branches.push_back({CaseCond{"", "n", CondOp::Gte, 10}, "big"});
  numbers.else_val = nullptr;
  // Numbers compare by value across integer and float, so 10.0 meets the bound 10. The string "10"
  // is not converted and falls to the else value, null.
  EXPECT_EQ(col(case_column(numbers), R"({"n":10.0})"), "\"big\"");
  EXPECT_EQ(col(case_column(numbers), R"({"n":"10"})"), "null");
}

TEST(Columns, CompiledColumnResolvesWithoutCopying) {
  Value document = doc(R"({"name":"ab","address":{"city":"Oslo"}})");
  Value scratch;
  Column member("name");
  // Both sides are pointers, so equality means the same object inside document, not an equal copy.
  // The document must outlive what resolve returns.
  EXPECT_EQ(member.resolve(document, scratch), document.get("name"));
  Column path("__JP_TEXT__address__city");
  EXPECT_EQ(path.resolve(document, scratch), document.get("address")->get("city"));
  Column agg("__AGG__COUNT__*");
  EXPECT_NE(agg.aggregate(), nullptr);
  EXPECT_EQ(agg.resolve(document, scratch), nullptr);
}

TEST(Columns, FunctionColumns) {
  struct Case {
    const char* name;
    const char* document;
    const char* result;
  };
  // An argument that names no member is taken as literal text, hence ZZZ and a!. An unknown
  // function gives null, while a document that is not an object gives no value. LEN counts
  // characters: the accented word takes 6 bytes in UTF-8 but has length 5. YEAR works in UTC:
  // 23:30 at -02:00 on 31 December is 01:30 on 1 January 2025.
  const Case cases[] = {
      {"__FUNC__UPPER__name", R"({"name":"ab"})", R"("AB")"},
      {"__FUNC__UPPER__zzz", R"({"name":"ab"})", R"("ZZZ")"},
      {"__FUNC__upper__name", R"({"name":"ab"})", R"("AB")"},
      {"__FUNC__NOW", R"({"name":"ab"})", "<none>"},
      {"__FUNC__UPPER__name", R"("ab")", "<none>"},
      {"__FUNC__NOPE__name", R"({"name":"ab"})", "null"},
      {"__FUNC__LEN__name", R"({"name":"h\u00e9llo"})", "5"},
      {"__FUNC__YEAR__created", R"({"created":"2024-12-31T23:30:00-02:00"})", "2025"},
      {"__FUNC__YEAR__created", R"({"created":2024})", "null"},
      {"__FUNC__DATE_TRUNC__month__ts", R"({"ts":"2024-03-15T10:30:00Z"})", R"("2024-03-01T00:00:00+00:00")"},
      {"__FUNC__JSON_ARRAY_LENGTH__tags", R"({"tags":[1,2,3]})", "3"},
      {"__FUNC__CONCAT__first__last", R"({"first":"a","last":"b"})", R"("ab")"},
      {"__FUNC__CONCAT__first__!", R"({"first":"a"})", R"("a!")"},
      {"__FUNC__REPLACE__name__a__b", R"({"name":"banana"})", R"("bbnbnb")"},
      {"__FUNC__UUIDV5__6ba7b811-9dad-11d1-80b4-00c04fd430c8__x", R"({})", R"("4cd605e7-afa2-5360-b5b9-c5e9fb5c76f4")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(col(c.name, c.document), c.result) << c.name;
  }
}

// A member value that happens to name another member is used as it is, not looked up again.
TEST(Columns, FunctionArgumentsResolveOnce) {
  EXPECT_EQ(col("__FUNC__UPPER__name", R"({"name":"title","title":"Secret"})"), R"("TITLE")");
  EXPECT_EQ(col("__FUNC__LEN__name", R"({"name":"title","title":"Secret!"})"), "5");
  // REPLACE's pattern and replacement are literals even when a member has their name.
  EXPECT_EQ(col("__FUNC__REPLACE__name__a__b", R"({"name":"aa","a":"zz","b":"yy"})"), R"("bb")");
}

TEST(Columns, SubstringColumnDecodesStartAndLength) {
  EXPECT_EQ(col("__FUNC__SUBSTRING__name__2_3", R"({"name":"hello"})"), R"("ell")");
  // Positions count from 1, yet a start of 0 also reads from the first character and still returns
  // the full two. A start past the end gives an empty string, not null.
  EXPECT_EQ(col("__FUNC__SUBSTRING__name__0_2", R"({"name":"hello"})"), R"("he")");
  EXPECT_EQ(col("__FUNC__SUBSTRING__name__9_2", R"({"name":"hello"})"), R"("")");
  EXPECT_EQ(col("__FUNC__SUBSTRING__name__1_0", R"({"name":"hello"})"), R"("")");
  EXPECT_EQ(col("__FUNC__SUBSTRING__name__x_2", R"({"name":"hello"})"), "null");
}

TEST(Columns, SplitEncoded) {
  // Pieces are cut at two underscores from the left. Of the three after b, the third stays with
  // "_c"; the four before d are two separators around an empty piece; the final pair leaves an
  // empty last piece.
  auto pieces = split_encoded("A__b___c____d__");
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], "A");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "_c");
  EXPECT_EQ(pieces[3], "");
  EXPECT_EQ(pieces[4], "d");
  EXPECT_EQ(pieces[5], "");
  EXPECT_EQ(split_encoded("").size(), 1u);
}

TEST(Aggregates, FinishAggregate) {
  AggState count{.function = AggregateFunction::Count, .field = "*", .rows = 4};
  EXPECT_EQ(finish_aggregate(count), Value(4));
  AggState texts{.function = AggregateFunction::Count, .field = "name", .rows = 3, .values = 0};
  EXPECT_EQ(finish_aggregate(texts), Value(0));
  AggState empty_avg{.function = AggregateFunction::Avg, .field = "x", .rows = 2};
  EXPECT_TRUE(finish_aggregate(empty_avg).is_null());
  AggState empty_sum{.function = AggregateFunction::Sum, .field = "x", .rows = 2};
  EXPECT_EQ(finish_aggregate(empty_sum), Value(0.0));
  // Designated initialisers follow the declaration order of the members, so min and max come
  // first. The average is 6.0 / 2; the same state is then finished under other functions.
  AggState nums{
      .min = 1.0, .max = 5.0, .function = AggregateFunction::Avg, .field = "x", .rows = 2, .sum = 6.0, .values = 2};
  EXPECT_EQ(finish_aggregate(nums), Value(3.0));
  nums.function = AggregateFunction::Min;
  EXPECT_EQ(finish_aggregate(nums), Value(1.0));
  nums.function = AggregateFunction::Max;
  EXPECT_EQ(finish_aggregate(nums), Value(5.0));
  nums.function = AggregateFunction::Other;
  EXPECT_TRUE(finish_aggregate(nums).is_null());
  // The product overflows to infinity, which JSON cannot hold, so the sum finishes as null.
  AggState inf{.function = AggregateFunction::Sum, .sum = 1e308 * 10};
  EXPECT_TRUE(finish_aggregate(inf).is_null());
  AggState distinct{.function = AggregateFunction::CountDistinct, .field = "x"};
  EXPECT_EQ(finish_aggregate(distinct), Value(0));
  distinct.distinct.emplace();
  distinct.distinct->insert("1");
  // Values are told apart by their text, so 1 and 1.0 count as two.
  distinct.distinct->insert("1.0");
  EXPECT_EQ(finish_aggregate(distinct), Value(2));
}

}  // namespace
}  // namespace varnoke
