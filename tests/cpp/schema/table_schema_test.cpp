/*
 * Pins the JSON that field definitions and table schemas are written as, the looser forms their
 * readers accept, and the exact messages of their refusals. Writing uses a fixed member order,
 * while reading takes members in any order, skips unknown ones, fills in defaults and also accepts
 * a positional array. Small helpers reduce a read to its message, so refusals can be listed as
 * tables of text and message. Reading back what was written ties the two halves together. Two
 * short tests on column types and string lists close the set.
 */
#include "schema/table_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_cursor.h"
#include "schema/column.h"

namespace varnoke {
namespace {

// The message of the reader's refusal, or "" when the text reads.
std::string schema_verdict(std::string_view text) {
  // Only JsonError is turned into a message. Any other exception passes through and fails the test
  // that called this.
  try {
    parse_table_schema(text);
    return "";
  } catch (const JsonError& e) {
    return e.message();
  }
}

// deserialize_field_def reads one value from the cursor, so the cursor is finished separately to
// account for the whole text. parse_table_schema needs no such step.
FieldDef field_def_of(std::string_view text) {
  JsonCursor c(text);
  FieldDef def = deserialize_field_def(c);
  c.finish();
  return def;
}

// Like schema_verdict, but for a single field definition: an empty result means the text was
// accepted.
std::string field_verdict(std::string_view text) {
  try {
    field_def_of(text);
    return "";
  } catch (const JsonError& e) {
    return e.message();
  }
}

std::string written(const FieldDef& def) {
  std::string out;
  write_field_def(def, out);
  return out;
}

// One column whose expression nests several variants: a separator, then a lowered field, a
// fallback to empty text and a plain field. Both the writing and the round-trip tests use it.
FieldDef full_name_column() {
  FieldDef def;
  def.name = "full_name";
  def.generated =
      GenExpr::ConcatWs{" ",
                        {GenExpr::Lower{GenExpr(GenExpr::Field{"first"})},
                         GenExpr::Coalesce{{GenExpr::Field{"middle"}, GenExpr::Lit{""}}}, GenExpr::Field{"last"}}};
  return def;
}

TEST(FieldDefJsonTest, WritesEveryMemberInDeclaredOrder) {
  // The values are positional, in the same order as the JSON members below. Four booleans stand
  // side by side (primary key, timestamptz, default now, default uuid4), so a swapped pair would
  // compile and only show in the output.
  FieldDef key{"_key", ColumnType::Text, true, false, false, true, std::nullopt, std::nullopt};
  EXPECT_EQ(written(key),
            R"({"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,)"
            R"("default_uuid4":true,"default_uuid5":null,"generated":null})");

  FieldDef ref{"ref",
               ColumnType::Text,
               false,
               false,
               false,
               false,
               std::pair<std::string, std::string>{"ns-text", "orders"},
               std::nullopt};
  // The pair is written as an array of two strings, and as null when there is none, as in the case
  // above.
  EXPECT_NE(written(ref).find(R"("default_uuid5":["ns-text","orders"])"), std::string::npos);

  // Each expression is an object with one member named after its variant. ConcatWs holds an array
  // of two elements, the separator and then the list of parts.
  EXPECT_NE(written(full_name_column())
                .find(R"("generated":{"ConcatWs":[" ",[{"Lower":{"Field":"first"}},)"
                      R"({"Coalesce":[{"Field":"middle"},{"Lit":""}]},{"Field":"last"}]]})"),
            std::string::npos);

  // Concat has no separator, so its list of parts is the value itself, without the outer pair that
  // ConcatWs needs.
  std::string concat;
  write_gen_expr(GenExpr::Concat{{GenExpr::Field{"first"}, GenExpr::Lit{" "}, GenExpr::Field{"last"}}}, concat);
  EXPECT_EQ(concat, R"({"Concat":[{"Field":"first"},{"Lit":" "},{"Field":"last"}]})");
}

TEST(FieldDefJsonTest, RoundTripsEveryShape) {
  // The quotes in the second name must be escaped when written and restored when read, or the
  // round trip breaks.
  std::vector<FieldDef> defs = {
      {"created_at", ColumnType::Timestamptz, false, true, true, false, std::nullopt, std::nullopt},
      {"ref \"q\"", ColumnType::Json, false, false, false, true, std::pair<std::string, std::string>{"a", "b"},
       std::nullopt},
      full_name_column(),
  };
  // A Concat with no parts is legal, and must come back as an empty list inside Upper.
  defs.push_back({"u", ColumnType::Vector, false, false, false, false, std::nullopt,
                  GenExpr::Upper{GenExpr(GenExpr::Concat{{}})}});
  for (const FieldDef& def : defs) {
    EXPECT_EQ(field_def_of(written(def)), def) << written(def);
  }
}

TEST(FieldDefJsonTest, ReadsDefaultsAndAlternativeForms) {
  // Type before name shows that order is free, and the nested value of the unknown member
  // "comment" has to be skipped whole. The absent uuid4 flag reads as false, and the absent uuid5
  // pair and expression as none.
  FieldDef def = field_def_of(
      R"({"ty":"Text","name":"a","is_primary_key":false,"is_timestamptz":false,"default_now":false,"comment":[1,{"x":2}]})");
  EXPECT_EQ(def, (FieldDef{"a", ColumnType::Text, false, false, false, false, std::nullopt, std::nullopt}));

  // In the array form the first five elements are enough; the last three take the same defaults as
  // absent members.
  EXPECT_EQ(field_def_of(R"(["age","Integer",false,false,false])"),
            (FieldDef{"age", ColumnType::Integer, false, false, false, false, std::nullopt, std::nullopt}));
  // A column type may also be written as an object with a null payload, like the null scalar key.
  EXPECT_EQ(field_def_of(R"(["age",{"Real":null},false,false,false,true,null,{"Concat":[]}])").ty, ColumnType::Real);
  EXPECT_EQ(
      field_def_of(
          R"({"name":"a","ty":"Geo","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid5":null})"),
      (FieldDef{"a", ColumnType::Geo, false, false, true, false, std::nullopt, std::nullopt}));
}

TEST(FieldDefJsonTest, RefusesWithTheReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Some texts have several faults, and the message shows which is met first. A repeated name is
  // refused as it is read, before absent members are looked for; of the absent ones, name is
  // reported before ty. Member names are case-sensitive, so "Name" counts as unknown. Arrays that
  // are too short report their length, with 8 as the expected size though 5 would do, while an
  // extra element reports trailing characters.
  const Case cases[] = {
      {R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false})", "missing field `default_now`"},
      {R"({"is_primary_key":false,"is_timestamptz":false,"default_now":false})", "missing field `name`"},
      {R"({"Name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false})",
       "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"(["age","Integer",false,false])", "invalid length 4, expected struct FieldDef with 8 elements"},
      {R"(["age","Integer",false,false,false,false,null,null,1])", "trailing characters"},
      {R"(["age","Integer",false,false,false,false,null,null,])", "trailing comma"},
      {R"("age")", "invalid type: string \"age\", expected struct FieldDef"},
      {R"(["age","text",false,false,false])",
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Bool`, `Timestamptz`, `Geo`, `Vector`, "
       "`Json`"},
      {R"(["a","Text",false,false,false,false,["x"]])", "invalid length 1, expected a tuple of size 2"},
      {R"(["a","Text",false,false,false,false,"x"])", "invalid type: string \"x\", expected a tuple of size 2"},
      {R"(["a","Text",false,false,false,false,["x","y","z"]])", "trailing characters"},
      {R"(["a","Text",false,false,false,false,null,"Field"])", "invalid type: unit variant, expected newtype variant"},
      {R"(["a","Text",false,false,false,false,null,"ConcatWs"])", "invalid type: unit variant, expected tuple variant"},
      {R"(["a","Text",false,false,false,false,null,{"ConcatWs":[" "]}])",
       "invalid length 1, expected tuple variant GenExpr::ConcatWs with 2 elements"},
      {R"(["a","Text",false,false,false,false,null,{"ConcatWs":" "}])",
       "invalid type: string \" \", expected tuple variant GenExpr::ConcatWs"},
      {R"(["a","Text",false,false,false,false,null,{"Trim":"x"}])",
       "unknown variant `Trim`, expected one of `Field`, `Lit`, `Concat`, `ConcatWs`, `Lower`, `Upper`, `Coalesce`"},
      {R"(["a","Text",1,false,false])", "invalid type: integer `1`, expected a boolean"},
      {R"([null,"Text",false,false,false])", "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_verdict(c.text), c.message) << c.text;
}

TEST(FieldDefJsonTest, RefusesNestingOf128Levels) {
  // levels counts the expression objects alone: it starts with one Field object and wraps it in
  // Lower levels - 1 times.
  auto nested = [](int levels) {
    std::string inner = R"({"Field":"x"})";
    for (int i = 1; i < levels; ++i) inner = R"({"Lower":)" + inner + "}";
    // The FieldDef object itself is the outermost level.
    return R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"generated":)" +
           inner + "}";
  };
  // The outer object adds one level, so 126 expressions make 127 levels and are read, while 127
  // make 128 and are refused.
  EXPECT_EQ(field_verdict(nested(126)), "");
  EXPECT_EQ(field_verdict(nested(127)), "recursion limit exceeded");
}

TEST(TableSchemaJsonTest, WritesTheDeclaredForm) {
  // The default hint already has a hash index on "_key". The members vector, search and
  // build_versions are left out of the text while empty, whereas the five before them are written
  // even as empty lists.
  TableSchema fresh{"t", {}, IndexHint::table_default()};
  EXPECT_EQ(
      fresh.to_json(),
      R"({"collection":"t","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})");

  TableSchema users{"users",
                    {{"age", ColumnType::Integer, false, false, false, false, std::nullopt, std::nullopt}},
                    IndexHint::table_default()};
  users.indexes.range = {"age"};
  // Once a build version is present its member is written, after spatial and any vector or search
  // lists.
  users.indexes.build_versions["btree:age"] = 1;
  EXPECT_EQ(
      users.to_json(),
      R"({"collection":"users","fields":[{"name":"age","ty":"Integer","is_primary_key":false,)"
      R"("is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}],)"
      R"("indexes":{"hash":["_key"],"range":["age"],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"btree:age":1}}})");

  TableSchema all = users;
  all.indexes.vector = {"emb"};
  // Search holds a list of field lists. The empty inner list must survive as [] and not be
  // dropped, or the round trip below would fail.
  all.indexes.search = {{"title", "body"}, {}};
  EXPECT_NE(all.to_json().find(R"("vector":["emb"],"search":[["title","body"],[]],"build_versions")"),
            std::string::npos);
  EXPECT_EQ(parse_table_schema(all.to_json()), all);
}

TEST(TableSchemaJsonTest, ReadsDefaultsAndAlternativeForms) {
  // The five lists are given because they are required; vector, search and build_versions may be
  // absent.
  const TableSchema plain = parse_table_schema(
      R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})");
  // Reading does not add the "_key" hash index of table_default(): an empty list in the text stays
  // empty.
  EXPECT_EQ(plain, (TableSchema{"t", {}, IndexHint{}}));
  // Schema and hint can both be positional arrays, the hint with just its five required lists, and
  // spaces around the text are ignored.
  EXPECT_EQ(parse_table_schema(R"( ["t",[],[[],[],[],[],[]]] )"), plain);
  // In a map a repeated key is allowed and the last value wins, so "gin:x" ends as 4. A repeated
  // member of the schema or the hint is refused, as the next test shows.
  EXPECT_EQ(
      parse_table_schema(
          R"({"comment":{"a":[1]},"indexes":{"spatial":[],"bm25":[],"fulltext":[],"range":[],"hash":[],"build_versions":{"gin:x":3,"gin:x":4}},"fields":[],"collection":"t"})")
          .indexes.build_versions.at("gin:x"),
      4u);
}

TEST(TableSchemaJsonTest, RefusesWithTheReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An absent vector is fine, but an explicit null is refused because a list is expected.
  // 4294967296 is 2^32, one more than a u32 can hold. A hint of four elements is too short, since
  // the first five are required, though the message names all 8.
  const Case cases[] = {
      {R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[]}})",
       "missing field `spatial`"},
      {R"({"collection":"t","fields":[],"indexes":{"Hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})",
       "missing field `hash`"},
      {R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"range":[]}})", "duplicate field `range`"},
      {R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["t",[]])", "invalid length 2, expected struct TableSchema with 3 elements"},
      {R"(["t",[],[[],[],[],[]]])", "invalid length 4, expected struct IndexHint with 8 elements"},
      {R"(["t",[],"x"])", "invalid type: string \"x\", expected struct IndexHint"},
      {R"(5)", "invalid type: integer `5`, expected struct TableSchema"},
      {R"(["t",[],[[],[],[],[],[]]] x)", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_verdict(c.text), c.message) << c.text;
}

TEST(ColumnTypeTest, NamesAndAcceptedValues) {
  EXPECT_EQ(column_type_name(ColumnType::Timestamptz), "Timestamptz");
  EXPECT_EQ(column_type_sql_word(ColumnType::Bool), "BOOLEAN");
  // An Integer column takes any JSON number here, so 1.5 passes; what it refuses is a number given
  // as text.
  EXPECT_TRUE(column_type_accepts(ColumnType::Integer, json::Value(1.5)));
  EXPECT_FALSE(column_type_accepts(ColumnType::Integer, json::Value("1")));
  EXPECT_TRUE(column_type_accepts(ColumnType::Timestamptz, json::Value("2024-01-01")));
  EXPECT_TRUE(column_type_accepts(ColumnType::Geo, json::Value(json::Object())));
  EXPECT_FALSE(column_type_accepts(ColumnType::Vector, json::Value(json::Object())));
  // A default-made value is JSON null, which a Bool column accepts.
  EXPECT_TRUE(column_type_accepts(ColumnType::Bool, json::Value()));
}

TEST(StringListTest, ContainsComparesBytes) {
  // The length is given because a plain C string would end at the zero byte and leave just "a".
  const std::vector<std::string> list = {"Title", std::string("a\0b", 3)};
  EXPECT_TRUE(string_list_contains("Title", list));
  EXPECT_FALSE(string_list_contains("title", list));
  EXPECT_TRUE(string_list_contains(std::string_view("a\0b", 3), list));
  // Fails to match only if the comparison looks past the zero byte in the stored "a\0b".
  EXPECT_FALSE(string_list_contains("a", list));
}

}  // namespace
}  // namespace varnoke
