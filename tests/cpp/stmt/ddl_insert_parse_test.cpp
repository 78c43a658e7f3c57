// Parsing of INSERT INTO, CREATE TABLE and CREATE INDEX into their statements.
#include <gtest/gtest.h>

#include <string>

#include "../sql/sql_test_util.h"
#include "sql/create_table.h"
#include "sql/insert.h"
#include "sql/statements.h"

namespace varnoke::sql {
namespace {

using testing::sql_error_of;

Statement parse(std::string_view text, std::vector<json::Value> params = {}) {
  return parse_statement(text, std::move(params));
}

std::string error_text(std::string_view text, std::vector<json::Value> params = {}) {
  return sql_error_of([&] { parse(text, std::move(params)); }).what();
}

// Works for a single row; several rows give InsertMany, for which std::get throws.
InsertDocument insert_document(std::string_view text, std::vector<json::Value> params = {}) {
  return std::get<Statement::Insert>(parse(text, std::move(params)).v).document;
}

// The reference points into doc, so a temporary document is usable just within the same full
// expression, as in the find calls below.
const std::string& text_of(const InsertDocument& doc) { return doc.payload; }

TableSchema create_table(std::string_view text) { return std::get<Statement::CreateTable>(parse(text).v).schema; }

// Leaves the remaining members at their defaults, so comparing with it also proves that no flag
// was set on the parsed column.
FieldDef column(std::string name, ColumnType type) {
  FieldDef def;
  def.name = std::move(name);
  def.ty = type;
  return def;
}

// ---- INSERT INTO -------------------------------------------------------------------------

TEST(InsertParse, SlugAndPayload) {
  // The slug is the table name and the key joined by a slash, and the payload repeats it as _id.
  // The payload's keys come out sorted.
  InsertDocument alice = insert_document("INSERT INTO people (_key, name) VALUES ('alice', 'Alice')");
  EXPECT_EQ(alice.slug, "people/alice");
  EXPECT_EQ(text_of(alice), R"({"_collection":"people","_id":"people/alice","_key":"alice","name":"Alice"})");
  // Without a _key the slug is empty and the payload has neither _id nor _key. The schema prefix
  // does not become part of the collection name.
  InsertDocument bob = insert_document("INSERT INTO public.people (name) VALUES ('Bob')");
  EXPECT_EQ(bob.slug, "");
  EXPECT_EQ(text_of(bob), R"({"_collection":"people","name":"Bob"})");
  EXPECT_EQ(insert_document("INSERT INTO t (_key) VALUES ($1)", {json::Value("k1")}).slug, "t/k1");
  // Tokens after the last row are not examined.
  EXPECT_EQ(insert_document("INSERT INTO t (_key) VALUES ('a') RETURNING *").slug, "t/a");
}

TEST(InsertParse, RowsBecomeOneOrManyDocuments) {
  // The number of rows picks the statement type, so code that handles inserts has to deal with
  // both alternatives.
  EXPECT_TRUE(parse("INSERT INTO t (_key) VALUES ('a')").is<Statement::Insert>());
  Statement many = parse("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
  const auto& docs = std::get<Statement::InsertMany>(many.v).documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].slug, "t/a");
  // Number literals are held as floating point, hence 2.0 for a written 2.
  EXPECT_EQ(text_of(docs[1]), R"({"_collection":"t","_id":"t/b","_key":"b","n":2.0})");
}

TEST(InsertParse, ValueForms) {
  InsertDocument vec = insert_document("INSERT INTO docs (_key, emb) VALUES ('d1', [0.5, 1, -2])");
  // An array of numbers leaves the payload and travels in vectors under its column name.
  ASSERT_EQ(vec.vectors.size(), 1u);
  EXPECT_EQ(vec.vectors[0], (std::pair<std::string, std::vector<float>>("emb", {0.5f, 1.0f, -2.0f})));
  EXPECT_EQ(vec.payload, R"({"_collection":"docs","_id":"docs/d1","_key":"d1"})");
  // An empty array is not treated as a vector and stays in the payload.
  EXPECT_NE(text_of(insert_document("INSERT INTO docs (_key, emb) VALUES ('d1', [])")).find(R"("emb":[])"),
            std::string::npos);
  // One element that is not a number keeps the whole array in the payload. Its 1 prints without a
  // fraction because a parameter keeps its integer type.
  json::Value mixed(json::Array{json::Value(1), json::Value("x")});
  InsertDocument param = insert_document("INSERT INTO docs (_key, tags) VALUES ('d1', $1)", {mixed});
  EXPECT_TRUE(param.vectors.empty());
  EXPECT_NE(text_of(param).find(R"("tags":[1,"x"])"), std::string::npos);

  struct Case {
    const char* literal;
    const char* stored;
  };
  // A string holding a complete JSON object or array is stored as that JSON, with blanks around it
  // ignored. If it does not parse, as with [oops] or with text after the closing brace, it stays a
  // string and its quotes are escaped.
  const Case cases[] = {
      {R"('{"a": 1}')", R"({"a":1})"},          {"' [1,2] '", "[1,2]"}, {"'[oops]'", R"("[oops]")"},
      {R"('{"a": 1} x')", R"("{\"a\": 1} x")"}, {"TRUE", "true"},       {"NULL", "null"},
  };
  // UPDATE's SET reads each value by the same rule.
  for (const Case& c : cases) {
    std::string text = std::string("INSERT INTO t (_key, v) VALUES ('k', ") + c.literal + ")";
    InsertDocument doc = insert_document(text);
    // Compares just the beginning of the stored value inside the payload; the UPDATE check below
    // compares the whole value.
    EXPECT_NE(text_of(doc).find(std::string(R"("v":)") + c.stored), std::string::npos)
        << c.literal << " " << text_of(doc);
    EXPECT_TRUE(doc.vectors.empty());
    const Statement update = parse(std::string("UPDATE t SET v = ") + c.literal);
    const auto& set = std::get<Statement::Update>(update.v);
    ASSERT_EQ(set.assignments.size(), 1u) << c.literal;
    EXPECT_EQ(json::to_string(set.assignments[0].second), c.stored) << c.literal;
    EXPECT_TRUE(set.vectors.empty());
  }
  const Statement update = parse("UPDATE docs SET emb = [0.5, 1, -2], t = $1, emb = $2",
                                 {json::Value(R"({"a": [1]})"), json::Value(json::Array{json::Value(0.1)})});
  const auto& set = std::get<Statement::Update>(update.v);
  // Vectors are split off in UPDATE as well, whether literal or parameter. Assigning emb twice
  // keeps both entries in written order; they are not merged here.
  EXPECT_EQ(set.vectors, (VectorColumns{{"emb", {0.5f, 1.0f, -2.0f}}, {"emb", {0.1f}}}));
  ASSERT_EQ(set.assignments.size(), 1u);
  // A string parameter follows the same rule as a string literal: text that is a JSON object is
  // stored parsed.
  EXPECT_EQ(set.assignments[0], (std::pair<std::string, json::Value>("t", json::parse(R"({"a":[1]})"))));
}

// The payload text is byte for byte what the JSON writer makes of the equivalent object.
TEST(InsertParse, PayloadIsWhatTheJsonWriterWrites) {
  // Covers the integer extremes, negative zero, exponents, escapes, a control character and an
  // object whose keys are out of order. An array of numbers alone would move to vectors and be
  // absent from the payload, so the list holds none.
  const std::vector<json::Value> values = {json::Value(-5),
                                           json::Value(UINT64_MAX),
                                           json::Value(INT64_MIN),
                                           json::Value(0.1),
                                           json::Value(1e20),
                                           json::Value(-0.0),
                                           json::Value(1e-7),
                                           json::Value("tab\there \"q\" \\ \u00e9 \x01"),
                                           json::Value(true),
                                           json::Value(nullptr),
                                           json::Value(json::Array{json::Value("x"), json::Value(1)}),
                                           json::parse(R"({"b":[],"a":{"c":2.5}})"),
                                           json::Value(json::Array{})};
  json::Object expected;
  expected.set("_collection", json::Value("t"));
  expected.set("_id", json::Value("t/k"));
  expected.set("_key", json::Value("k"));
  std::string text = "INSERT INTO t (_key";
  // The key is parameter $1, so values[i] is $(i + 2).
  std::vector<json::Value> params{json::Value("k")};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string name(1, static_cast<char>('z' - i));  // columns listed against their sorted order
    text += ", " + name;
    // Values go in as parameters because a number literal would turn into floating point, and
    // UINT64_MAX could not be kept exactly.
    params.push_back(values[i]);
    expected.set(name, values[i]);
  }
  text += ", z) VALUES ($1";  // a repeated column: the last value counts
  for (std::size_t i = 0; i < values.size(); ++i) text += ", $" + std::to_string(i + 2);
  text += ", 'last')";
  params.push_back(json::Value("last"));
  // Overwrites the -5 that column z received in the first round of the loop.
  expected.set("z", json::Value("last"));
  EXPECT_EQ(insert_document(text, params).payload, json::to_string(json::Value(std::move(expected))));
}

TEST(InsertParse, ReplacedAndRepeatedColumns) {
  // An explicit _id takes the place of the derived t/a in the payload.
  EXPECT_EQ(text_of(insert_document("INSERT INTO t (_key, _id) VALUES ('a', 'x')")),
            R"({"_collection":"t","_id":"x","_key":"a"})");
  // For a repeated column the last value wins, and the name appears once.
  EXPECT_EQ(text_of(insert_document("INSERT INTO t (_key, n, n) VALUES ('a', 1, 2)")),
            R"({"_collection":"t","_id":"t/a","_key":"a","n":2.0})");
  // Naming the table's own collection is harmless.
  EXPECT_EQ(insert_document("INSERT INTO t (_key, _collection) VALUES ('a', 't')").slug, "t/a");
}

TEST(InsertParse, Errors) {
  // Each row is measured against the column list, so a short second row fails although the first
  // one fits.
  EXPECT_SQL_ERROR(parse("INSERT INTO t (a, b) VALUES (1, 2), (3)"), SqlErrorKind::FieldCountMismatch,
                   "field count (2) does not match value count (1)");
  // The key is not converted from a number. The 7 shows as 7.0 because literals are floating
  // point.
  EXPECT_EQ(error_text("INSERT INTO t (_key) VALUES (7)"), "invalid value: _key must be a string, got 7.0");
  // An explicit NULL is an error, unlike leaving out _key, which gives an empty slug.
  EXPECT_EQ(error_text("INSERT INTO t (_key) VALUES (NULL)"), "invalid value: _key must be a string, got null");
  EXPECT_EQ(error_text("INSERT INTO t (_key, v) VALUES ('a', 1"), "unexpected end of input, expected )");
  EXPECT_EQ(error_text("INSERT INTO t (_key) ('a')"), "expected VALUES, got `LParen`");
  EXPECT_EQ(error_text("INSERT INTO t (1) VALUES (1)"), "expected identifier, got `Num(1.0)`");
  EXPECT_EQ(error_text("INSERT INTO t (a) VALUES (x)"), "expected value, got `Ident(\"x\")`");
  EXPECT_EQ(error_text("INSERT INTO x.t (a) VALUES (1)"), "schema \"x\" does not exist");
}

// A row may not store its node in another collection than the table's slug says.
TEST(InsertParse, CollectionColumnMustNameTheTable) {
  EXPECT_EQ(error_text("INSERT INTO people (_key, _collection) VALUES ('a', 'admins')"),
            "invalid value: _collection must be the table name 'people', got \"admins\"");
  // A parameter is held to the same rule as a literal.
  EXPECT_EQ(error_text("INSERT INTO people (_key, _collection) VALUES ('a', $1)", {json::Value(1)}),
            "invalid value: _collection must be the table name 'people', got 1");
  // One bad row refuses the whole statement, even when the rows before it are fine.
  EXPECT_EQ(error_text("INSERT INTO people (_key, _collection) VALUES ('a', 'people'), ('b', 'x')"),
            "invalid value: _collection must be the table name 'people', got \"x\"");
}

// ---- CREATE TABLE ------------------------------------------------------------------------

TEST(CreateTableParse, SystemColumns) {
  TableSchema schema = create_table("CREATE TABLE t (a TEXT)");
  // One declared column becomes four: _key is put in front, and the two time columns are added at
  // the end.
  ASSERT_EQ(schema.fields.size(), 4u);
  EXPECT_EQ(schema.fields[0].name, "_key");
  EXPECT_TRUE(schema.fields[0].is_primary_key);
  // A _key that the parser adds itself gets a UUID default, so rows can be inserted without one.
  EXPECT_TRUE(schema.fields[0].default_uuid4);
  EXPECT_EQ(schema.fields[1], column("a", ColumnType::Text));
  EXPECT_EQ(schema.fields[2].name, "_created_unix");
  EXPECT_EQ(schema.fields[2].ty, ColumnType::Integer);
  EXPECT_TRUE(schema.fields[2].default_now);
  EXPECT_EQ(schema.fields[3].name, "_updated_unix");
  EXPECT_EQ(schema.indexes, IndexHint::table_default());
  // 76 is the length of the expected tail and has to change together with it.
  EXPECT_EQ(schema.to_json().substr(schema.to_json().size() - 76),
            R"("indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})");

  // A declared _key is used as it stands: no second one is added, and it gets no UUID default.
  TableSchema keyed = create_table("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)");
  ASSERT_EQ(keyed.fields.size(), 4u);
  EXPECT_TRUE(keyed.fields[0].is_primary_key);
  EXPECT_FALSE(keyed.fields[0].default_uuid4);
  // Naming a column _key does not make it the primary key; that takes the PRIMARY KEY words.
  EXPECT_FALSE(create_table("CREATE TABLE t (_key TEXT, n INTEGER)").fields[0].is_primary_key);
  // A declared _created_unix does not stand in for the system column, so the name occurs twice: at
  // 1 as declared and at 2 as added.
  TableSchema twice = create_table("CREATE TABLE t (_created_unix INTEGER)");
  EXPECT_EQ(twice.fields[1].name, "_created_unix");
  EXPECT_EQ(twice.fields[2].name, "_created_unix");
  // The schema name matches in any letter case, and words after the closing parenthesis are not
  // examined.
  EXPECT_EQ(create_table("CREATE TABLE PUBLIC.t (a TEXT) extra words").collection, "t");
}

TEST(CreateTableParse, TypesFlagsAndDefaults) {
  TableSchema schema = create_table(
      "CREATE TABLE t (created_at TEXT, ts TIMESTAMPTZ, at INTEGER, _at REAL, x BOOL, y boolean, g GEO, v VECTOR, "
      "j JSON, id TEXT DEFAULT uuidv4(), ref TEXT DEFAULT UUIDV5('ns', 'x'), run_time INTEGER)");
  // Position 0 is the added _key, so the first declared column is f[1].
  const auto& f = schema.fields;
  // The timestamp flag follows the column's name, not its type: created_at TEXT, _at REAL and
  // run_time INTEGER have it, while ts TIMESTAMPTZ and at INTEGER do not. For created_at the name
  // also brings a default of the current time.
  EXPECT_TRUE(f[1].is_timestamptz && f[1].default_now);
  EXPECT_FALSE(f[2].is_timestamptz || f[2].default_now);
  EXPECT_FALSE(f[3].is_timestamptz);
  EXPECT_TRUE(f[4].is_timestamptz);
  EXPECT_EQ(f[5].ty, ColumnType::Bool);
  EXPECT_EQ(f[6].ty, ColumnType::Bool);
  EXPECT_EQ(f[7].ty, ColumnType::Geo);
  EXPECT_EQ(f[8].ty, ColumnType::Vector);
  EXPECT_EQ(f[9].ty, ColumnType::Json);
  EXPECT_TRUE(f[10].default_uuid4);
  // The pair keeps the two arguments in written order.
  EXPECT_EQ(f[11].default_uuid5, (std::pair<std::string, std::string>("ns", "x")));
  EXPECT_TRUE(f[12].is_timestamptz);
}

TEST(CreateTableParse, GeneratedExpressions) {
  // Puts the clause on a one-column table and reads position 1, after the added _key.
  // Dereferencing the optional requires that the clause produced an expression, and the result is
  // returned by value because the schema is a temporary.
  auto generated = [](std::string_view clause) {
    return *create_table("CREATE TABLE t (g TEXT " + std::string(clause) + ")").fields[1].generated;
  };
  auto json_of = [](const GenExpr& e) {
    std::string out;
    write_gen_expr(e, out);
    return out;
  };
  // A chain of || becomes one flat list of operands instead of nested pairs.
  EXPECT_EQ(json_of(generated("GENERATED ALWAYS AS (first || ' ' || last) STORED")),
            R"({"Concat":[{"Field":"first"},{"Lit":" "},{"Field":"last"}]})");
  // Parentheses keep their own inner Concat and are not flattened into the outer one. ALWAYS and
  // STORED may be left out.
  EXPECT_EQ(json_of(generated("GENERATED AS (first || (' ' || last))")),
            R"({"Concat":[{"Field":"first"},{"Concat":[{"Lit":" "},{"Field":"last"}]}]})");
  // The separator is held apart from the list of operands, and function names match in any letter
  // case.
  EXPECT_EQ(
      json_of(generated("GENERATED AS (CONCAT_WS(' ', LOWER(first), COALESCE(middle, ''), last))")),
      R"({"ConcatWs":[" ",[{"Lower":{"Field":"first"}},{"Coalesce":[{"Field":"middle"},{"Lit":""}]},{"Field":"last"}]]})");
  // A separator with nothing to join is accepted and gives an empty list.
  EXPECT_EQ(json_of(generated("generated as (concat_ws('-'))")), R"({"ConcatWs":["-",[]]})");
  // Text in double quotes is a literal here, not a column name. The concat function gives the same
  // node as ||.
  EXPECT_EQ(json_of(generated("GENERATED AS (upper(concat(a, \"b\")))")),
            R"({"Upper":{"Concat":[{"Field":"a"},{"Lit":"b"}]}})");
  // A function name without parentheses after it is read as a column.
  EXPECT_EQ(json_of(generated("GENERATED AS (lower)")), R"({"Field":"lower"})");
}

TEST(CreateTableParse, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // PRIMARY KEY is taken on _key alone and not after a DEFAULT. There is no IF NOT EXISTS clause:
  // IF is read as the table name, so the error lands on NOT. DEFAULT accepts just certain
  // functions, and a constant such as 0 is refused.
  const Case cases[] = {
      {"CREATE TABLE t (id TEXT PRIMARY KEY)", "expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (_key TEXT DEFAULT uuidv4() PRIMARY KEY)", "expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (a TEXT NOT NULL)", "expected ), got `Kw(Not)`"},
      {"CREATE TABLE IF NOT EXISTS t (a TEXT)", "expected (, got `Kw(Not)`"},
      {"CREATE TABLE other.t (a TEXT)", "schema \"other\" does not exist"},
      {"CREATE TABLE t (x FLOAT)",
       "expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `FLOAT`"},
      {"CREATE TABLE t (n INTEGER DEFAULT 0)", "expected ), got `Num(0.0)`"},
      {"CREATE TABLE t (g TEXT AS (x))", "expected ), got `Kw(As)`"},
      {"CREATE TABLE t (g TEXT GENERATED AS (lower(a, b)))", "expected ), got `Comma`"},
      {"CREATE TABLE t (g TEXT GENERATED AS (count))",
       "expected generated expression (field, string, ||, concat_ws, lower, upper, coalesce), got `Kw(Count)`"},
      {"CREATE TABLE t (g TEXT GENERATED AS (",
       "expected generated expression (field, string, ||, concat_ws, lower, upper, coalesce), got `Eof`"},
      {"CREATE TABLE t (g TEXT GENERATED (a))", "expected AS, got `LParen`"},
      {"CREATE TABLE t (r TEXT DEFAULT UUIDV5('ns' 'x'))", "expected ,, got `Str(\"x\")`"},
      {"CREATE TABLE t (r TEXT DEFAULT UUIDV5(1, 'x'))", "expected string literal, got `Num(1.0)`"},
      {"CREATE TABLE t ()", "expected identifier, got `RParen`"},
      {"CREATE TABLE t", "unexpected end of input, expected ("},
      {"CREATE TABLE t (_key TEXT PRIMARY)", "expected KEY, got `RParen`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.text), c.message) << c.text;
}

// A generated column so deep that its stored schema could not be read back is refused up front.
TEST(CreateTableParse, SchemaTooDeepToStoreIsRefused) {
  // Wraps the column a in depth calls of lower, each of which is one more object in the stored
  // JSON.
  auto nested_lower = [](int depth) {
    std::string expr = std::string("a");
    for (int i = 0; i < depth; ++i) expr = "lower(" + expr + ")";
    return "CREATE TABLE t (g TEXT GENERATED AS (" + expr + "))";
  };
  // Schema object, fields array and column object take three levels; each LOWER one more.
  EXPECT_TRUE(parse(nested_lower(121)).is<Statement::CreateTable>());
  // The innermost {"Field":"a"} is a level too: 121 calls give 3 + 121 + 1 = 125, which still
  // fits, and 122 give 126.
  EXPECT_EQ(error_text(nested_lower(122)),
            "invalid value: table 't' nests too deeply to be stored (more than 125 levels of JSON)");
  TableSchema deepest = create_table(nested_lower(121));
  // The deepest schema that is accepted must also read back equal, or a stored table could not be
  // loaded again.
  EXPECT_EQ(parse_table_schema(deepest.to_json()), deepest);
  // The outer object and array add two levels, 127 in all, and the JSON parser has to accept those
  // as well, so the schema limit must stay below the parser's own.
  std::string snapshot_like = R"({"schemas":[)" + deepest.to_json() + "]}";
  EXPECT_NO_THROW(json::parse(snapshot_like));
}

// ---- CREATE INDEX ------------------------------------------------------------------------

TEST(CreateIndexParse, Forms) {
  // The index name is optional, and leaving it out is recorded as nullopt rather than as a made-up
  // name.
  EXPECT_EQ(parse("CREATE INDEX ON people USING btree (age)"),
            Statement(Statement::CreateIndex{"people", {"age"}, std::nullopt, IndexMethod::Btree}));
  // The schema prefix is dropped, and the method name matches in any letter case.
  EXPECT_EQ(parse("CREATE INDEX idx_age ON public.people USING BTREE (age)"),
            Statement(Statement::CreateIndex{"people", {"age"}, "idx_age", IndexMethod::Btree}));
  // Columns keep the order in which they are listed.
  EXPECT_EQ(parse("CREATE INDEX ON docs USING search (title, body)"),
            Statement(Statement::CreateIndex{"docs", {"title", "body"}, std::nullopt, IndexMethod::Search}));
  // Option names are lowered, so M becomes m, and values are kept as text whether written as
  // number or string: 32 becomes "32".
  EXPECT_EQ(
      parse("CREATE INDEX ON t USING hnsw (v) WITH (M = 32, metric = 'l2', ef_construction = 100)"),
      Statement(Statement::CreateIndex{
          "t", {"v"}, std::nullopt, IndexMethod::Hnsw, {{"m", "32"}, {"metric", "l2"}, {"ef_construction", "100"}}}));
  EXPECT_EQ(error_text("CREATE INDEX ON t USING hnsw (v) WITH (m 32)"), "expected =, got `Num(32.0)`");
  // A fraction is refused rather than cut off, unlike in LIMIT.
  EXPECT_EQ(error_text("CREATE INDEX ON t USING hnsw (v) WITH (m = 1.5)"),
            "invalid value: index option 'm' must be a whole number");
  // The word count is a keyword to the lexer, yet it has to work as a column name here.
  EXPECT_EQ(parse("CREATE INDEX ON t USING btree (count)"),
            Statement(Statement::CreateIndex{"t", {"count"}, std::nullopt, IndexMethod::Btree}));
  EXPECT_EQ(error_text("CREATE INDEX ON t USING ivfflat (v)"),
            "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivfflat`");
  // The message shows the method in lower case, whatever the case in the statement.
  EXPECT_EQ(error_text("CREATE INDEX ON t USING IVFFLAT (v)"),
            "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivfflat`");
  EXPECT_EQ(error_text("CREATE INDEX ON t USING hnsw ()"), "expected identifier, got `RParen`");
  // A trailing comma promises another column, so the closing parenthesis is an error.
  EXPECT_EQ(error_text("CREATE INDEX ON t USING gin (a,)"), "expected identifier, got `RParen`");
  EXPECT_EQ(error_text("CREATE INDEX 5 ON t USING gin (a)"), "expected identifier, got `Num(5.0)`");
  // There is no default method: USING is required.
  EXPECT_EQ(error_text("CREATE INDEX ON t (a)"), "expected USING, got `LParen`");
}

}  // namespace
}  // namespace varnoke::sql
