// execute_pipeline: the choice of row path, projected and whole-payload rows, rows read from an
// ordered index, DISTINCT and the declared vector columns.
#include "exec/rows.h"

#include <gtest/gtest.h>

#include "core/index_build.h"
#include "exec/projection.h"
#include "exec_test_util.h"
#include "schema/table_schema.h"
#include "storage/vector_file.h"

namespace varnoke {
namespace {

using namespace exec_testing;
using Texts = std::vector<std::string>;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(db, "people", "ann", R"("age":30,"city":"Oslo","n":{"k":1})");
    put(db, "people", "bob", R"("age":25,"city":"Rome")");
    put(db, "people", "cid", R"("age":41,"city":"Oslo")");
  }
  Database db;
};

TEST_F(RowsTest, PrecomputedRowsAreTheAnswer) {
  std::vector<HitRow> given = {HitRow{"", json::Value(1), 0, std::nullopt},
                               HitRow{"x/y", std::nullopt, 7, std::nullopt}};
  const auto rows = execute_pipeline(ResolvedQuery{plan_of("SELECT * FROM people"), given, db});
  EXPECT_EQ(slugs(rows), (Texts{"", "x/y"}));
  EXPECT_EQ(texts(rows), (Texts{"1", "None"}));
}

TEST_F(RowsTest, WholePayloadAndProjectedRows) {
  auto rows = query(db, "SELECT * FROM people WHERE age > 28");
  EXPECT_EQ(slugs(rows), (Texts{"people/ann", "people/cid"}));
  EXPECT_EQ(rows[0].node_id, seahash("people/ann"));
  EXPECT_EQ(*json::parse(texts(rows)[0]).get("city"), json::Value("Oslo"));

  EXPECT_EQ(texts(query(db, "SELECT city, age FROM people WHERE age < 40")),
            (Texts{R"({"age":30,"city":"Oslo"})", R"({"age":25,"city":"Rome"})"}));
  EXPECT_EQ(texts(query(db, "SELECT age AS city, city FROM people WHERE _key = 'bob'")), (Texts{R"({"city":"Rome"})"}));
  EXPECT_EQ(texts(query(db, "SELECT city AS c, UPPER(city) FROM people WHERE _key = 'ann'")),
            (Texts{R"({"__FUNC__UPPER__city":"OSLO","c":"Oslo"})"}));
  EXPECT_EQ(texts(query(db, "SELECT nothing FROM people WHERE _key = 'ann'")), (Texts{"{}"}));
  EXPECT_TRUE(query(db, "SELECT * FROM people WHERE age > 100").empty());
}

TEST_F(RowsTest, UnknownNodesMakeNoRows) {
  EXPECT_TRUE(rows_of(db, StepList{Step::Many{{seahash("x/1")}}}).empty());
  // Collection members are not tested for existence by the pipeline; the row builders drop them.
  EXPECT_EQ(rows_of(db, StepList{Step::Collection{coll("people")}, Step::Select{{"age"}}}).size(), 3u);
}

// A payload of 70000 bytes: a projected member in its middle, at its start or at its end is found.
TEST_F(RowsTest, LargePayloadMembersAnywhere) {
  const std::string filler(70000, 'y');
  put(db, "big", "b", R"("a":1,"mid":"m","z1":")" + filler + R"(","z2":")" + filler + R"(","last":2)");
  put(db, "big", "c", R"("a":3)");
  EXPECT_EQ(texts(query(db, "SELECT a, mid, last FROM big")), (Texts{R"({"a":1,"last":2,"mid":"m"})", R"({"a":3})"}));
  EXPECT_EQ(texts(query(db, "SELECT a, mid, last FROM big WHERE _key = 'b'")),
            (Texts{R"({"a":1,"last":2,"mid":"m"})"}));
}

TEST_F(RowsTest, IndexOrderedRowsReadOnlyWhatTheKeysDoNotHold) {
  put(db, "people", "dan", R"("age":25.0,"city":"Bern")");
  rebuild_btree_index(db, "people", "age");
  rebuild_btree_index(db, "people", "city");
  CountingBackend& counter = count_payload_reads(db);
  // A string key is the value itself: no payload is read.
  auto rows = query(db, "SELECT city, _collection FROM people ORDER BY city DESC LIMIT 2");
  EXPECT_EQ(texts(rows),
            (Texts{R"({"_collection":"people","city":"Rome"})", R"({"_collection":"people","city":"Oslo"})"}));
  EXPECT_EQ(slugs(rows), (Texts{"people/bob", "people/ann"}));
  EXPECT_EQ(rows[1].node_id, seahash("people/ann"));
  EXPECT_TRUE(query(db, "SELECT age FROM people ORDER BY age LIMIT 0").empty());
  EXPECT_EQ(counter.reads, 0);
  // A number key holds every spelling of its number: the rows' values are read from their payloads.
  EXPECT_EQ(texts(query(db, "SELECT age AS a FROM people ORDER BY age LIMIT 2")),
            (Texts{R"({"a":25})", R"({"a":25.0})"}));
  EXPECT_GT(counter.reads, 0);
  // _id and _key are what the payloads hold (a payload may carry its own), read for the rows only.
  EXPECT_EQ(texts(query(db, "SELECT _key, age FROM people ORDER BY age DESC LIMIT 1")),
            (Texts{R"({"_key":"cid","age":41})"}));
}

TEST_F(RowsTest, OtherShapesTakeTheGeneralPath) {
  rebuild_btree_index(db, "people", "age");
  const Texts general = {R"({"age":30,"city":"Oslo"})"};
  EXPECT_EQ(texts(query(db, "SELECT age, city FROM people ORDER BY age LIMIT 1 OFFSET 1")), general);
  EXPECT_EQ(texts(query(db, "SELECT age, city FROM people WHERE age > 26 ORDER BY age LIMIT 1")), general);
  EXPECT_EQ(texts(query(db, "SELECT age FROM people ORDER BY age, city LIMIT 1")), (Texts{R"({"age":25})"}));
  // A member lacking the field: the index path leaves the member out, as the general path does.
  put(db, "people", "dan", R"("city":"Bern")");
  EXPECT_EQ(texts(query(db, "SELECT age, _collection FROM people ORDER BY age LIMIT 2")),
            (Texts{R"({"_collection":"people"})", R"({"_collection":"people","age":25})"}));
  // An array value is not in the index: the sort lists it after the indexed members ascending and
  // before them descending, as the general sort does.
  put(db, "people", "eve", R"("age":[1])");
  EXPECT_EQ(slugs(query(db, "SELECT age FROM people ORDER BY age DESC LIMIT 5")),
            (Texts{"people/eve", "people/cid", "people/ann", "people/bob", "people/dan"}));
  EXPECT_EQ(slugs(query(db, "SELECT _key, age FROM people ORDER BY age DESC LIMIT 2")),
            (Texts{"people/eve", "people/cid"}));
  EXPECT_EQ(slugs(query(db, "SELECT _key, age FROM people ORDER BY age LIMIT 5")),
            (Texts{"people/dan", "people/bob", "people/ann", "people/cid", "people/eve"}));
}

TEST_F(RowsTest, DistinctBeforeOffsetAndLimit) {
  put(db, "people", "dan", R"("age":50,"city":"Oslo")");
  put(db, "people", "eve", R"("age":60,"city":"Bern")");
  put(db, "people", "fay", R"("age":70,"city":"Rome")");
  EXPECT_EQ(texts(query(db, "SELECT DISTINCT city FROM people")),
            (Texts{R"({"city":"Oslo"})", R"({"city":"Rome"})", R"({"city":"Bern"})"}));
  EXPECT_EQ(texts(query(db, "SELECT DISTINCT city FROM people LIMIT 2")),
            (Texts{R"({"city":"Oslo"})", R"({"city":"Rome"})"}));
  EXPECT_EQ(texts(query(db, "SELECT DISTINCT city FROM people ORDER BY age LIMIT 2 OFFSET 1")),
            (Texts{R"({"city":"Oslo"})", R"({"city":"Bern"})"}));
  const auto first = query(db, "SELECT DISTINCT city FROM people ORDER BY age DESC");
  EXPECT_EQ(slugs(first), (Texts{"people/fay", "people/eve", "people/dan"}));  // the first row of each value
}

TEST_F(RowsTest, DistinctKeysAreJsonTexts) {
  Database d;
  put(d, "t", "a", R"("v":1)");
  put(d, "t", "b", R"("v":1.0)");
  put(d, "t", "c", R"("v":"1")");
  put(d, "t", "d", R"("v":1)");
  put(d, "t", "e", R"("w":1)");
  put(d, "t", "f", R"("w":2)");
  EXPECT_EQ(texts(query(d, "SELECT DISTINCT v FROM t")), (Texts{R"({"v":1})", R"({"v":1.0})", R"({"v":"1"})", "{}"}));
}

TEST_F(RowsTest, DeclaredVectorColumns) {
  TableSchema schema;
  schema.collection = "people";
  schema.fields.push_back(FieldDef{"emb", ColumnType::Vector});
  schema.fields.push_back(FieldDef{"age", ColumnType::Integer});
  db.set_schema(std::move(schema));
  db.put_vector("people/ann", "emb", {0.5f, 1.0f});
  EXPECT_EQ(
      texts(query(db, "SELECT * FROM people WHERE age = 30")).front().find(R"("emb":[0.5,1.0])") != std::string::npos,
      true);
  EXPECT_EQ(texts(query(db, "SELECT age, emb FROM people WHERE age < 31")),
            (Texts{R"({"age":30,"emb":[0.5,1.0]})", R"({"age":25})"}));
  EXPECT_EQ(texts(query(db, "SELECT age FROM people WHERE age = 30")), (Texts{R"({"age":30})"}));
  // A `_key` equality is a condition on the collection's members like any other.
  EXPECT_EQ(texts(query(db, "SELECT age, emb FROM people WHERE _key = 'ann'")),
            (Texts{R"({"age":30,"emb":[0.5,1.0]})"}));
}

TEST_F(RowsTest, ScoreColumnOverAFieldWithoutIndexScoresZero) {
  const auto rows = query(db, "SELECT *, BM25(city, 'oslo') AS s FROM people");
  ASSERT_FALSE(rows.empty());
  for (const HitRow& row : rows) EXPECT_EQ(row.value->get("s")->as_f64(), 0.0);
}

// Rows carrying stored texts stand for the rows built compact: payloads that are compact already,
// need reordering or spacing removed, or repeat a name (parsed instead), and rows
// whose later steps read the payload (vector and score columns).
TEST(StoredPayloadRowsTest, StandForTheCompactRows) {
  Database db;
  const std::vector<std::string> payloads = {
      R"({"_collection":"t","a":1})",
      R"({"b":1,"a":2,"_collection":"t"})",
      R"({ "_collection" : "t", "x" : [1, 2 ,3] })",
      R"({"_collection":"t","a":1,"a":2})",
      R"({"_collection":"t","n":1.0,"m":1e2,"z":-0,"u":"\u00e9\n","big":123456789012345678901234567890})",
      R"({"_collection":"t","nested":{"y":1,"x":{"b":2,"a":1}},"e":"\ud83d\ude00"})",
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) db.put_node("t/" + std::to_string(i), payloads[i]);
  TableSchema schema;
  schema.collection = "t";
  schema.fields.push_back(FieldDef{"emb", ColumnType::Vector});
  db.set_schema(std::move(schema));
  auto as_given = [](std::vector<HitRow> rows) {
    for (HitRow& row : rows) {
      if (!row.stored) continue;
      row.text = stored_payload_text(stored_bytes(row), row.packed_names.get(), row.coded_names.get());
      row.stored = false;
    }
    return rows;
  };
  for (const char* sql : {"SELECT * FROM t", "SELECT *, BM25(a, 'x') AS s FROM t", "SELECT * FROM t WHERE a = 1"}) {
    const StepList steps = plan_of(sql);
    const auto compact = execute_steps(db, steps);
    const auto stored = execute_steps(db, steps, PayloadTexts::Stored);
    EXPECT_EQ(slugs(stored), slugs(compact)) << sql;
    EXPECT_EQ(texts(as_given(stored)), texts(compact)) << sql;
    EXPECT_TRUE(std::none_of(compact.begin(), compact.end(), [](const HitRow& r) { return r.stored; })) << sql;
  }
  // Payloads an in-memory store keeps coded come back as their coded bytes, with the store's codec.
  const auto plain = execute_steps(db, plan_of("SELECT * FROM t"), PayloadTexts::Stored);
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const HitRow& r) { return r.stored && r.coded_names; }));
  db.put_vector("t/1", "emb", {0.5f, 1.0f});
  const auto with_vectors = execute_steps(db, plan_of("SELECT * FROM t"), PayloadTexts::Stored);
  EXPECT_EQ(texts(as_given(with_vectors)), texts(execute_steps(db, plan_of("SELECT * FROM t"))));
  EXPECT_NE(texts(with_vectors)[1].find(R"("emb":[0.5,1.0])"), std::string::npos);
}

}  // namespace
}  // namespace varnoke
