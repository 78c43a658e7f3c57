// The aggregate row: COUNT(*) only, from ordered indexes, and from the payloads.
#include "exec/aggregates.h"

#include <gtest/gtest.h>

#include "core/index_build.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;
using Texts = std::vector<std::string>;

// Renders the value of the only result row; its members come out sorted by name, whatever the
// order of the SELECT list. An aggregate row belongs to no node, hence the empty slug and node id
// 0. EXPECT_EQ does not stop the function, so the second size check is what keeps rows[0] from
// being read when there is no row.
std::string one_row(const Database& db, std::string_view sql) {
  const auto rows = query(db, sql);
  EXPECT_EQ(rows.size(), 1u);
  if (rows.size() != 1) return "";
  EXPECT_EQ(rows[0].slug, "");
  EXPECT_EQ(rows[0].node_id, 0u);
  return json::to_string(*rows[0].value);
}

// The parameter decides whether x, s, d and a.b have ordered indexes; the expected rows are the
// same either way.
class AggregateTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Only a and b hold a number in x: c and e lack the member and f has a string. In d the
    // numbers are 1 and 1.0, beside the string "1" and a null.
    put(db, "t", "a", R"("x":1,"s":"b","d":1,"a.b":4)");
    put(db, "t", "b", R"("x":2,"s":"c","d":1.0,"name":"first")");
    put(db, "t", "c", R"("s":"a","d":"1","name":"second")");
    put(db, "t", "e", R"("d":null)");
    put(db, "t", "f", R"("x":"b")");
    if (GetParam()) {
      for (const char* field : {"x", "s", "d", "a.b"}) rebuild_btree_index(db, "t", field);
    }
  }
  Database db;
};

TEST_P(AggregateTest, CountStar) {
  EXPECT_EQ(one_row(db, "SELECT COUNT(*) FROM t"), R"({"count":5})");
  // LIMIT and OFFSET cut the rows being counted, not the aggregate row: LIMIT 2 counts 2 of the 5,
  // and OFFSET 5 skips them all yet still gives one row.
  EXPECT_EQ(one_row(db, "SELECT COUNT(*) FROM t LIMIT 2"), R"({"count":2})");
  EXPECT_EQ(one_row(db, "SELECT COUNT(*) FROM t LIMIT 3 OFFSET 5"), R"({"count":0})");
  EXPECT_EQ(one_row(db, "SELECT COUNT(*) AS n, COUNT(*) FROM t WHERE x > 100"), R"({"count":0,"n":0})");
}

TEST_P(AggregateTest, NumericAggregates) {
  // MIN and MAX give the numbers as written; of 1 and 1.0 the integer.
  EXPECT_EQ(one_row(db, "SELECT SUM(x), AVG(x), MIN(x), MAX(x), COUNT(x) FROM t"),
            R"({"avg":1.5,"count":2,"max":2,"min":1,"sum":3.0})");
  EXPECT_EQ(one_row(db, "SELECT MIN(d) AS lo, MAX(d) AS hi FROM t"), R"({"hi":1,"lo":1})");
  // COUNT of a field counts numbers only, so the three strings in s give 0.
  EXPECT_EQ(one_row(db, "SELECT COUNT(s), COUNT(*) AS all FROM t"), R"({"all":5,"count":0})");
  // Without a single number AVG and MIN are null, but SUM is 0.0.
  EXPECT_EQ(one_row(db, "SELECT AVG(s) AS a, MIN(s) AS m, SUM(s) AS s FROM t"), R"({"a":null,"m":null,"s":0.0})");
  const auto dotted = rows_of(db, StepList{Step::Collection{coll("t")}, Step::Select{{"__AGG__SUM__a.b"}}});
  EXPECT_EQ(json::to_string(*dotted.at(0).value), R"({"sum":4.0})");  // the member named "a.b"
  EXPECT_EQ(one_row(db, "SELECT SUM(x), MIN(x) AS m, AVG(x) AS a FROM t WHERE x > 100"),
            R"({"a":null,"m":null,"sum":0.0})");
  // Sorting and LIMIT come before the aggregation: of x = 1 and x = 2 only the 1 is left, so MAX
  // is 1.
  EXPECT_EQ(one_row(db, "SELECT MAX(x) FROM t WHERE x > 0 ORDER BY x LIMIT 1"), R"({"max":1})");
}

// Two columns with one output name each keep their own accumulator; the later one is shown.
TEST_P(AggregateTest, ColumnsSharingAnOutputName) {
  EXPECT_EQ(one_row(db, "SELECT COUNT(*), COUNT(x) FROM t"), R"({"count":2})");
  EXPECT_EQ(one_row(db, "SELECT COUNT(x), COUNT(*) FROM t"), R"({"count":5})");
  // SUM(x) is 3.0 and SUM(d) is 1 + 1.0 = 2.0; a shared accumulator would show 5.0. Document a has
  // no name, so the plain column takes the one from b.
  EXPECT_EQ(one_row(db, "SELECT SUM(x), SUM(d), name FROM t"), R"({"name":"first","sum":2.0})");
}

TEST_P(AggregateTest, DistinctCountsAndPlainColumns) {
  // COUNT(DISTINCT) is not limited to numbers: d holds just two of them, yet the count is 3.
  EXPECT_EQ(one_row(db, "SELECT COUNT(DISTINCT d) FROM t"), R"({"count":3})");
  EXPECT_EQ(one_row(db, "SELECT name, COUNT(*) FROM t"), R"({"count":5,"name":"first"})");
  // With no rows to take it from, a plain column is left out of the object instead of being null.
  EXPECT_EQ(one_row(db, "SELECT name, SUM(x) FROM t WHERE x > 100"), R"({"sum":0.0})");
  EXPECT_EQ(one_row(db, "SELECT DISTINCT COUNT(*) FROM t"), R"({"count":5})");
}

TEST_P(AggregateTest, DuplicateIdsCountTwice) {
  const NodeId a = seahash("t/a");
  // Each mention of a counts, so x = 1 sums to 3.0. The \x01 parts an alias from its column, and
  // an unknown function gives null under its lowercased name.
  const auto rows =
      rows_of(db, StepList{Step::Many{{a, a, a}}, Step::Select{{"__AGG__COUNT__*", "__AS__n\x01__AGG__COUNT__x",
                                                                "__AS__s\x01__AGG__SUM__x", "__AGG__FOO__x"}}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::to_string(*rows[0].value), R"({"count":3,"foo":null,"n":3,"s":3.0})");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, AggregateTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "Payloads"; });

// The numbers come from the indexes; a MIN or MAX of a whole number reads one node under its end
// key, for the number as written.
TEST(AggregateIndexTest, AggregatesFromOrderedIndexesReadOnlyTheEnds) {
  Database db;
  for (int i = 0; i < 30; ++i)
    put(db, "t", "k" + std::to_string(i), "\"v\":" + std::to_string(i % 7) + ",\"w\":" + std::to_string(i));
  rebuild_btree_index(db, "t", "v");
  rebuild_btree_index(db, "t", "w");
  // Installed after the index builds, so the count starts at 0 and covers the queries alone.
  CountingBackend& counter = count_payload_reads(db);
  // w >= 10 keeps i = 10 to 29. Their v values add up to 18 + 21 + 21 + 0 + 1 = 61, and 61 / 20 =
  // 3.05.
  EXPECT_EQ(one_row(db, "SELECT COUNT(v), SUM(v) AS s, AVG(v) AS a FROM t WHERE w >= 10"),
            R"({"a":3.05,"count":20,"s":61.0})");
  EXPECT_EQ(counter.reads, 0);
  EXPECT_EQ(one_row(db, "SELECT MIN(w) AS lo, MAX(w) AS hi FROM t WHERE w >= 10"), R"({"hi":29,"lo":10})");
  EXPECT_EQ(counter.reads, 2);
  // An aggregate of "*" other than COUNT has no index to read: the payload row answers it.
  const auto star = rows_of(db, StepList{Step::Collection{coll("t")}, Step::Select{{"__AGG__SUM", "__AGG__COUNT__*"}}});
  EXPECT_EQ(json::to_string(*star.at(0).value), R"({"count":30,"sum":0.0})");
  // A plain column or COUNT(DISTINCT) needs the documents.
  EXPECT_EQ(one_row(db, "SELECT COUNT(DISTINCT v) FROM t"), R"({"count":7})");
  EXPECT_GT(counter.reads, 0);
}

TEST(AggStateTest, UpdateAndFinish) {
  // Function names match in any letter case, and the CountD spelling sets the distinct flag on a
  // Count.
  AggState count = new_agg_state(*Column("__AGG__count__x").aggregate());
  AggState distinct = new_agg_state(*Column("__AGG__CountD__x").aggregate());
  EXPECT_EQ(count.function, AggregateFunction::Count);
  EXPECT_FALSE(count.distinct);
  EXPECT_TRUE(distinct.distinct);
  for (const char* doc : {R"({"x":1})", R"({"x":1.0})", R"({"x":"1"})", R"({"x":null})", "{}", "[1]"}) {
    const json::Value value = json::parse(doc);
    update_agg_value(count, value.get("x"));
    update_agg_value(distinct, value.get("x"));
  }
  // rows grows on every update, even for a missing member, while values grows only for the numbers
  // 1 and 1.0.
  EXPECT_EQ(count.rows, 6u);
  EXPECT_EQ(count.values, 2u);
  EXPECT_EQ(finish_aggregate(distinct), json::Value(3));
}

}  // namespace
}  // namespace varnoke
