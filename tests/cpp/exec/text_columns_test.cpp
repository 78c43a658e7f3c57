// Text columns kept by string equality scans and groupings: a repeated scan answers from the column
// exactly as from the payloads, and any write or removal makes the next scan read the node again.
#include "core/text_columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exec/field_filters.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

TEST(TextColumnsTest, SharesCodesForgetsNodesAndStartsASpentDictionaryAgain) {
  TextColumns columns;
  TextColumns::Handle held_a = columns.column("a");
  TextColumns::Column& a = *held_a;
  const auto city = columns.add(a, 1, "city");
  EXPECT_EQ(columns.add(a, 2, "city"), city);
  EXPECT_NE(columns.add(a, 3, "town"), city);
  EXPECT_EQ(columns.add(a, 4, std::nullopt), TextColumns::kNotText);
  EXPECT_EQ(*a.find(4), TextColumns::kNotText);
  EXPECT_EQ(a.code_of("city"), city);
  EXPECT_EQ(a.code_of("village"), std::nullopt);
  EXPECT_EQ(a.text(*city), "city");
  const TextColumns::Handle held_b = columns.column("b");
  TextColumns::Column& b = *held_b;
  columns.add(b, 1, "x");
  EXPECT_EQ(columns.entries(), 5u);
  columns.forget(1);
  EXPECT_EQ(columns.entries(), 3u);
  EXPECT_EQ(columns.column("a")->find(1), nullptr);
  EXPECT_EQ(*columns.column("a")->find(2), *city);
  EXPECT_TRUE(columns.column("b")->empty());

  // Texts past the budget get no code; the column starts again when next taken once most of its
  // texts belong to no node.
  const std::string big(std::size_t{1} << 20, 'x');
  NodeId id = 10;
  for (char c = 'a'; columns.add(a, id, std::string(1, c) + big); ++c) ++id;
  EXPECT_EQ(a.find(id), nullptr);
  EXPECT_EQ(columns.add(a, id, "city"), city);  // a known text still has its code
  EXPECT_FALSE(columns.column("a")->empty());   // its texts are held
  for (NodeId held = 10; held < id; ++held) columns.forget(held);
  EXPECT_TRUE(columns.column("a")->empty());
  EXPECT_EQ(columns.column("a")->text_count(), 0u);
  held_a.reset();  // the spent column leaves the budget with its last holder
  EXPECT_EQ(columns.entries(), 0u);
}

TEST(TextColumnsTest, DropsTheLeastRecentlyUsedColumn) {
  TextColumns columns;
  for (std::size_t k = 0; k < TextColumns::kMaxColumns; ++k)
    columns.add(*columns.column("f" + std::to_string(k)), 1, "v");
  columns.column("f0");  // used again: f1 is now the oldest
  EXPECT_TRUE(columns.column("new")->empty());
  EXPECT_EQ(columns.entries(), TextColumns::kMaxColumns - 1);
  EXPECT_FALSE(columns.column("f0")->empty());
  EXPECT_TRUE(columns.column("f1")->empty());
}

// A collection large enough for columns, whose `x` takes strings of every form and values of every
// other kind, and whose `y` is a number, a string or missing.
class TextColumnScanTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 5000;

  void SetUp() override {
    for (int i = 0; i < kNodes; ++i) put(db, "t", "n" + std::to_string(i), member(i, 0));
    put(db, "other", "o", R"("x":"city7")");
  }

  static std::string member(int i, int round) {
    const int v = (i * 37 + round) % 13;
    const std::string y = i % 4 == 0   ? R"(,"y":")" + std::to_string(v) + R"(")"
                          : i % 4 == 1 ? ""
                                       : R"(,"y":)" + std::to_string(v - 6) + (i % 4 == 2 ? ".5" : "");
    static const char* kForms[] = {
        R"("x":"city7")",   R"("x":"city\u0037")", R"("x":"caf\u00e9")",   R"("x":"café")", R"("x":"a\"b")",
        R"("x":"")",        R"("x":"a","x":"b")",  R"("x":7,"x":"city7")", R"("x":7)",      R"("x":null)",
        R"("x":["city7"])", R"("x":{"v":"b"})",    R"("x":true)",          R"("z":1)",      R"("x":"\u0000\n")",
    };
    return std::string(kForms[(i + v) % std::size(kForms)]) + y;
  }

  // The keys a step keeps, as the per-node test decides on each parsed payload.
  std::vector<std::string> expected(const Step& step) {
    std::vector<std::string> keys;
    for (NodeId id : *db.nodes().members(coll("t"))) {
      const auto payload = db.node_payload_value(id);
      if (field_test_holds(step, payload ? payload->get("x") : nullptr)) keys.push_back(keys_of(db, {id})[0]);
    }
    return keys;
  }

  std::vector<std::string> scanned(const Step& step) {
    return keys_of(db, run_steps(db, StepList{Step::Collection{coll("t")}, Step::Take{1u << 30}, step}));
  }

  static std::vector<Step> steps() {
    std::vector<json::Value> listed;
    for (const char* text : {"a\"b", "", "b", "café", "q1", "q2", "q3", "q4", "q5", "\n"}) listed.emplace_back(text);
    return {Step::WhereEq{"x", json::Value("city7")},
            Step::WhereNeq{"x", json::Value("city7")},
            Step::WhereEq{"x", json::Value("")},
            Step::WhereEq{"x", json::Value("absent")},
            Step::WhereIn{"x", {json::Value("b"), json::Value(std::string("\0\n", 2))}},
            Step::WhereIn{"x", listed}};
  }

  // The grouped rows from the columns, and from reading each node (a COUNT(DISTINCT) in HAVING,
  // true for every group, keeps the columns out).
  static constexpr const char* kGroup =
      "SELECT x, COUNT(*) AS n, SUM(y) AS s, AVG(y) AS m, MIN(y) AS lo FROM t GROUP BY x";
  std::vector<std::string> grouped() { return texts(query(db, kGroup)); }
  std::vector<std::string> grouped_by_reads() {
    return texts(query(db, std::string(kGroup) + " HAVING COUNT(DISTINCT y) >= 0"));
  }

  Database db;
};

TEST_F(TextColumnScanTest, RepeatedScansAgreeWithThePerNodeTest) {
  CountingBackend& reads = count_payload_reads(db);
  for (const Step& step : steps()) {
    const auto want = expected(step);
    EXPECT_EQ(scanned(step), want);
    const int before = reads.reads;
    EXPECT_EQ(scanned(step), want);  // from the column
    EXPECT_EQ(reads.reads, before);
  }
  const auto want = grouped_by_reads();
  EXPECT_EQ(grouped(), want);
  EXPECT_EQ(grouped(), want);
  EXPECT_GT(db.text_columns().entries(), 0u);
  db.trim_memory();
  EXPECT_EQ(db.text_columns().entries(), 0u);
}

TEST_F(TextColumnScanTest, WritesAndRemovalsAreSeenByTheNextScan) {
  const Step eq = Step::WhereEq{"x", json::Value("city7")};
  const std::vector<std::function<void()>> changes = {
      [&] { put(db, "t", "n0", R"("x":"fresh text")"); },                       // a text no node had
      [&] { put(db, "t", "n1", R"("x":"city7","y":3)"); },                      // a text other nodes have
      [&] { put(db, "t", "n2", R"("x":7)"); },                                  // a string becomes a number
      [&] { put(db, "t", "n8", R"("x":"city\u0037")"); },                       // a number becomes a string
      [&] { put(db, "t", "n3", R"("y":1)"); },                                  // the member goes
      [&] { db.remove_node("t/n14"); },                                         // a node goes
      [&] { put(db, "t", "fresh", R"("x":"city7")"); },                         // a node comes
      [&] { db.put_node("t/n15", R"({"_collection":"other","x":"city7"})"); },  // a node moves away
  };
  for (std::size_t round = 0; round < changes.size(); ++round) {
    scanned(eq);  // builds the columns
    grouped();
    changes[round]();
    EXPECT_EQ(scanned(eq), expected(eq)) << "change " << round;
    EXPECT_EQ(grouped(), grouped_by_reads()) << "change " << round;
  }
}

TEST_F(TextColumnScanTest, APayloadThatFailedToReadIsReadAgainNextTime) {
  FlakyBackend& flaky = install_backend<FlakyBackend>(db);
  const Step eq = Step::WhereEq{"x", json::Value("city7")};
  const Step neq = Step::WhereNeq{"x", json::Value("city7")};
  flaky.failing = true;
  EXPECT_TRUE(scanned(eq).empty());
  EXPECT_EQ(scanned(neq).size(), std::size_t{kNodes});  // an unread member is missing
  EXPECT_TRUE(grouped().empty());
  flaky.failing = false;
  EXPECT_FALSE(scanned(eq).empty());
  EXPECT_EQ(scanned(eq), expected(eq));
  EXPECT_EQ(grouped(), grouped_by_reads());
}

}  // namespace
}  // namespace varnoke
