// Grouped rows: the general path, the ordered-index group path, HAVING, ORDER BY, DISTINCT and paging.
#include "exec/groups.h"

#include <gtest/gtest.h>

#include "core/index_build.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;
using Texts = std::vector<std::string>;

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(db, "t", "1", R"("city":"b","x":1)");
    put(db, "t", "2", R"("city":"a","x":-5)");
    put(db, "t", "3", R"("city":"b","x":2)");
    put(db, "t", "4", R"("city":"c","x":0)");
  }
  void index(std::initializer_list<const char*> fields) {
    for (const char* f : fields) rebuild_btree_index(db, "t", f);
  }
  Database db;
};

TEST_F(GroupTest, IndexPathGroupsByKeyInKeyOrderReadingOnlyTheEnds) {
  const char* sql = "SELECT city, COUNT(*), SUM(x) AS s, MIN(x) AS lo FROM t GROUP BY city";
  EXPECT_EQ(texts(query(db, sql)),
            (Texts{R"({"city":"b","count":2,"lo":1,"s":3.0})", R"({"city":"a","count":1,"lo":-5,"s":-5.0})",
                   R"({"city":"c","count":1,"lo":0,"s":0.0})"}));
  index({"city", "x"});
  CountingBackend& counter = count_payload_reads(db);
  EXPECT_EQ(texts(query(db, sql)),
            (Texts{R"({"city":"a","count":1,"lo":-5,"s":-5.0})", R"({"city":"b","count":2,"lo":1,"s":3.0})",
                   R"({"city":"c","count":1,"lo":0,"s":0.0})"}));
  // The node under each group's MIN key, once (the number column keeps it): the index keeps one
  // key for 1 and 1.0, and for 0 and -0.0, and MIN shows the number as written.
  EXPECT_EQ(counter.reads, 3);
  query(db, sql);
  EXPECT_EQ(counter.reads, 3);
  for (const HitRow& row : query(db, sql)) {
    EXPECT_EQ(row.slug, "");
    EXPECT_EQ(row.node_id, 0u);
  }
}

TEST_F(GroupTest, Having) {
  EXPECT_EQ(texts(query(db, "SELECT city, COUNT(*) FROM t GROUP BY city HAVING COUNT(*) > 1")),
            (Texts{R"({"city":"b","count":2})"}));
  // An aggregate that HAVING names without the SELECT list holding it.
  EXPECT_EQ(texts(query(db, "SELECT city FROM t GROUP BY city HAVING SUM(x) > 0")), (Texts{R"({"city":"b"})"}));
  EXPECT_EQ(texts(query(db, "SELECT city, MIN(x) AS m FROM t GROUP BY city HAVING NOT MAX(x) > 1 AND COUNT(*) = 1")),
            (Texts{R"({"city":"a","m":-5})", R"({"city":"c","m":0})"}));
  EXPECT_EQ(texts(query(db, "SELECT city FROM t GROUP BY city HAVING city = 'c'")), (Texts{R"({"city":"c"})"}));
  // HAVING without GROUP BY has no effect.
  EXPECT_EQ(rows_of(db, StepList{Step::Collection{coll("t")}, Step::Having{{Step::WhereGt{"x", 100}}}}).size(), 4u);
}

TEST_F(GroupTest, OrderingDistinctAndPaging) {
  put(db, "t", "5", R"("city":"d","x":1)");
  EXPECT_EQ(texts(query(db, "SELECT city, COUNT(*) FROM t GROUP BY city ORDER BY city DESC LIMIT 2 OFFSET 1")),
            (Texts{R"({"city":"c","count":1})", R"({"city":"b","count":2})"}));
  // DISTINCT acts before LIMIT: three distinct counts are asked for and there are only two.
  EXPECT_EQ(texts(query(db, "SELECT DISTINCT COUNT(*) FROM t GROUP BY city LIMIT 3")),
            (Texts{R"({"count":2})", R"({"count":1})"}));
  EXPECT_EQ(texts(query(db, "SELECT DISTINCT COUNT(*) FROM t GROUP BY city LIMIT 1 OFFSET 1")),
            (Texts{R"({"count":1})"}));
  // The index path applies no DISTINCT: groups a, b, c in key order.
  index({"city"});
  EXPECT_EQ(texts(query(db, "SELECT DISTINCT COUNT(*) FROM t GROUP BY city LIMIT 3")),
            (Texts{R"({"count":1})", R"({"count":2})", R"({"count":1})"}));
}

TEST_F(GroupTest, ColumnsSharingAnOutputNameKeepTheirOwnAccumulator) {
  put(db, "t", "5", R"("city":"a")");
  EXPECT_EQ(texts(query(db, "SELECT city, COUNT(*), COUNT(x) FROM t GROUP BY city ORDER BY city")),
            (Texts{R"({"city":"a","count":1})", R"({"city":"b","count":2})", R"({"city":"c","count":1})"}));
  index({"city", "x"});
  EXPECT_EQ(texts(query(db, "SELECT city, COUNT(*), COUNT(x) FROM t GROUP BY city ORDER BY city")),
            (Texts{R"({"city":"a","count":1})", R"({"city":"b","count":2})", R"({"city":"c","count":1})"}));
}

TEST_F(GroupTest, ScoreColumnsDoNotAppearInGroupedOrAggregateRows) {
  const Step scores = Step::ScoreProject{{{ScoreExpr::Field{"x"}, "s"}}};
  EXPECT_EQ(texts(rows_of(
                db, StepList{Step::Collection{coll("t")}, Step::GroupBy{{"city"}}, scores, Step::Select{{"city"}}})),
            (Texts{R"({"city":"b"})", R"({"city":"a"})", R"({"city":"c"})"}));
  EXPECT_EQ(texts(rows_of(db, StepList{Step::Collection{coll("t")}, scores, Step::Select{{"__AGG__COUNT__*"}}})),
            (Texts{R"({"count":4})"}));
}

TEST(GroupKeyTest, NumbersNullsAndMissingFields) {
  Database db;
  put(db, "t", "1", R"("k":30)");
  put(db, "t", "2", R"("k":30.0)");
  put(db, "t", "3", R"("v":1)");
  put(db, "t", "4", R"("k":null)");
  put(db, "t", "5", R"("k":-0.0)");
  put(db, "t", "6", R"("k":0)");
  const char* sql = "SELECT k, COUNT(*) FROM t GROUP BY k";
  // Spellings of one number are groups of their own; the null group (a missing and a null member)
  // shows the field as null, the missing member coming first.
  const Texts general = {R"({"count":1,"k":30})", R"({"count":1,"k":30.0})", R"({"count":2,"k":null})",
                         R"({"count":1,"k":-0.0})", R"({"count":1,"k":0})"};
  EXPECT_EQ(texts(query(db, sql)), general);
  // The index keeps one key for 30 and 30.0, and for -0.0 and 0: it does not serve the grouping.
  rebuild_btree_index(db, "t", "k");
  EXPECT_EQ(texts(query(db, sql)), general);
  db.remove_node("t/2");
  EXPECT_EQ(texts(query(db, sql)), (Texts{R"({"count":1,"k":30})", R"({"count":2,"k":null})", R"({"count":1,"k":-0.0})",
                                          R"({"count":1,"k":0})"}));
  // One spelling per key: the index's groups, in key order, each number as its node writes it.
  db.remove_node("t/5");
  const Texts indexed = {R"({"count":2,"k":null})", R"({"count":1,"k":0})", R"({"count":1,"k":30})"};
  EXPECT_EQ(texts(query(db, sql)), indexed);
  // Without a null member the group leaves the field out, on either path.
  db.remove_node("t/4");
  EXPECT_EQ(texts(query(db, sql)), (Texts{R"({"count":1})", R"({"count":1,"k":0})", R"({"count":1,"k":30})"}));
  drop_btree_index(db, "t", "k");
  EXPECT_EQ(texts(query(db, sql)), (Texts{R"({"count":1,"k":30})", R"({"count":1})", R"({"count":1,"k":0})"}));
}

TEST(GroupKeyTest, ArrayValuesKeepTheIndexOutOfGrouping) {
  Database db;
  put(db, "t", "1", R"("k":[1])");
  put(db, "t", "2", R"("k":2)");
  const Texts general = {R"({"count":1,"k":[1]})", R"({"count":1,"k":2})"};
  EXPECT_EQ(texts(query(db, "SELECT k, COUNT(*) FROM t GROUP BY k")), general);
  // The index lists no array: its keys are not every group.
  rebuild_btree_index(db, "t", "k");
  EXPECT_EQ(texts(query(db, "SELECT k, COUNT(*) FROM t GROUP BY k")), general);
}

TEST(GroupShapeTest, WholeDocumentsDistinctCountsAndEmptyResults) {
  Database db;
  put(db, "t", "1", R"("c":"x","v":1)");
  put(db, "t", "2", R"("c":"x","v":1.0)");
  put(db, "t", "3", R"("c":"y","v":"1")");
  const auto rows = query(db, "SELECT * FROM t GROUP BY c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].value->get("_key"), json::Value("1"));
  EXPECT_EQ(texts(query(db, "SELECT c, COUNT(DISTINCT v) FROM t GROUP BY c")),
            (Texts{R"({"c":"x","count":2})", R"({"c":"y","count":1})"}));
  EXPECT_TRUE(query(db, "SELECT c, COUNT(*) FROM t WHERE v > 5 GROUP BY c").empty());
  // GROUP BY with LIMIT counts group rows; the aggregates cover every node.
  Database many;
  for (int i = 0; i < 100; ++i) put(many, "t", std::to_string(i), "\"c\":\"c" + std::to_string(i % 5) + "\"");
  EXPECT_EQ(texts(query(many, "SELECT c, COUNT(*) FROM t GROUP BY c LIMIT 2 OFFSET 1")),
            (Texts{R"({"c":"c1","count":20})", R"({"c":"c2","count":20})"}));
}

TEST(GroupOrderTest, ValueOrderingOnBothPaths) {
  Database db;
  put(db, "t", "1", R"("c":"a","v":2)");
  put(db, "t", "2", R"("c":"a ","v":1)");
  put(db, "t", "3", R"("c":"B","v":3)");
  put(db, "t", "4", R"("c":5,"v":4)");
  put(db, "t", "5", R"("c":null,"v":5)");
  const char* sql = "SELECT c, COUNT(*) FROM t GROUP BY c ORDER BY c";
  // Value ordering: null, numbers, then strings bytewise ("a" before "a ").
  const Texts general = {R"({"c":null,"count":1})", R"({"c":5,"count":1})", R"({"c":"B","count":1})",
                         R"({"c":"a","count":1})", R"({"c":"a ","count":1})"};
  EXPECT_EQ(texts(query(db, sql)), general);
  EXPECT_EQ(texts(query(db, "SELECT c, COUNT(*) FROM t GROUP BY c ORDER BY c DESC")),
            Texts(general.rbegin(), general.rend()));
  // The index path gives the same rows in the same order: an index never changes an answer.
  rebuild_btree_index(db, "t", "c");
  EXPECT_EQ(texts(query(db, sql)), general);
  EXPECT_EQ(texts(query(db, "SELECT c, COUNT(*) FROM t GROUP BY c ORDER BY c DESC")),
            Texts(general.rbegin(), general.rend()));
  EXPECT_EQ(texts(query(db, "SELECT c, COUNT(*) FROM t GROUP BY c ORDER BY c DESC LIMIT 2")),
            (Texts{R"({"c":"a ","count":1})", R"({"c":"a","count":1})"}));
}

}  // namespace
}  // namespace varnoke
