// The Sort step: the general sort's value order, its reading of keys, and the index walk, which
// must give exactly what the general sort gives.
#include "exec/sort.h"

#include <gtest/gtest.h>

#include "core/index_build.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

std::vector<std::string> sorted_keys(const Database& db, std::string_view collection, std::vector<SortKey> keys,
                                     StepList after = {}) {
  StepList steps = {Step::Collection{coll(collection)}, Step::Sort{std::move(keys)}};
  steps.insert(steps.end(), after.begin(), after.end());
  return keys_of(db, run_steps(db, steps));
}

TEST(SortTest, ValueOrder) {
  Database db;
  put(db, "t", "ten", R"("v":10)");
  put(db, "t", "nine5", R"("v":9.5)");
  put(db, "t", "none", "");
  EXPECT_EQ(sorted_keys(db, "t", {{"v", true}}), (std::vector<std::string>{"none", "nine5", "ten"}));
  EXPECT_EQ(sorted_keys(db, "t", {{"v", false}}), (std::vector<std::string>{"ten", "nine5", "none"}));
  EXPECT_TRUE(sorted_keys(db, "empty", {{"v", true}}).empty());

  Database mixed;
  put(mixed, "t", "s", R"("v":"a")");
  put(mixed, "t", "n", R"("v":5)");
  put(mixed, "t", "arr", R"("v":[1])");
  put(mixed, "t", "obj", R"("v":{"k":1})");
  put(mixed, "t", "null", R"("v":null)");
  put(mixed, "t", "three", R"("v":3)");
  put(mixed, "t", "B", R"("v":"B")");
  put(mixed, "t", "ab", R"("v":"ab")");
  put(mixed, "t", "abc", R"("v":"abc")");
  put(mixed, "t", "gone", "");
  // Absent, null, numbers, strings, then arrays and objects tied in their input order; DESC reverses
  // the kinds, ties keep their order.
  EXPECT_EQ(sorted_keys(mixed, "t", {{"v", true}}),
            (std::vector<std::string>{"gone", "null", "three", "n", "B", "s", "ab", "abc", "arr", "obj"}));
  EXPECT_EQ(sorted_keys(mixed, "t", {{"v", false}}),
            (std::vector<std::string>{"arr", "obj", "abc", "ab", "s", "B", "n", "three", "null", "gone"}));
}

TEST(SortTest, SeveralKeys) {
  Database db;
  put(db, "t", "a1b1", R"("a":1,"b":1)");
  put(db, "t", "a1b2", R"("a":1,"b":2)");
  put(db, "t", "a0b5", R"("a":0,"b":5)");
  put(db, "t", "a1b2x", R"("a":1,"b":2)");
  EXPECT_EQ(sorted_keys(db, "t", {{"a", true}, {"b", false}}),
            (std::vector<std::string>{"a0b5", "a1b2", "a1b2x", "a1b1"}));
  EXPECT_EQ(sorted_keys(db, "t", {}), (std::vector<std::string>{"a1b1", "a1b2", "a0b5", "a1b2x"}));
}

// A long payload whose sort field lies in its middle sorts by its value, in small and large sets.
TEST(SortTest, FieldInTheMiddleOfALongPayload) {
  for (int count : {3, 70}) {
    Database db;
    const std::string filler(20000, 'x');
    put(db, "t", "mid", R"("a":"head","v":5,"z":")" + filler + "\"");
    put(db, "t", "none", "");
    for (int i = 0; i < count - 2; ++i) put(db, "t", "n" + std::to_string(i), R"("v":)" + std::to_string(10 + i));
    const auto keys = sorted_keys(db, "t", {{"v", true}});
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(keys[0], "none");
    EXPECT_EQ(keys[1], "mid") << count;
  }
}

// Nested members and computed names: the general sort reads them from the parsed document.
TEST(SortTest, PathAndNestedNames) {
  Database db;
  put(db, "t", "b", R"("d":{"k":2},"k":0)");
  put(db, "t", "a", R"("d":{"k":1},"k":9)");
  EXPECT_EQ(sorted_keys(db, "t", {{"__JP_OBJ__d__k", true}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sorted_keys(db, "t", {{"k", true}}), (std::vector<std::string>{"b", "a"}));
}

// A stored member the JSON reader finds reads as that member: spaced before its colon, or a key
// written with an escape.
TEST(SortTest, MembersReadAsTheJsonReaderReadsThem) {
  Database db;
  db.put_node("t/spaced", R"({"_collection":"t","v" : 5})");
  db.put_node("t/plain", R"({"_collection":"t","v":3})");
  db.put_node("t/escaped", R"({"_collection":"t","\u0076":1})");
  for (const StepList& after : {StepList{}, StepList{Step::Take{2}}}) {
    auto expected = std::vector<std::string>{"escaped", "plain", "spaced"};
    expected.resize(after.empty() ? 3 : 2);
    EXPECT_EQ(sorted_keys(db, "t", {{"v", true}}, after), expected);
  }
}

// With a LIMIT (and OFFSET) after it, the sort keeps only the leading rows while reading: they are
// the rows the sort of every member puts first, ties and mixed kinds included.
TEST(SortTest, LeadingRowsAreTheFirstRowsOfTheWholeSort) {
  const std::vector<std::vector<const char*>> datasets = {
      {R"("v":3)", R"("v":1)", R"("v":3.0)", "", R"("v":-2)", R"("v":1)", "", R"("v":1e2)", R"("v":0)"},
      {R"("v":"b")", R"("v":"a")", R"("v":"a")", R"("v":"ab")", "", R"("v":"B")", R"("v":"b")"},
      {R"("v":true)", R"("v":false)", "", R"("v":true)", R"("v":false)"},
      {R"("v":null)", R"("v":[1])", "", R"("v":{"a":1})", R"("v":null)"},
      // Mixed kinds: values of two kinds compare equal, so only the whole sort fixes their order.
      {R"("v":3)", R"("v":"a")", R"("v":1)", R"("v":null)", "", R"("v":2)", R"("v":true)", R"("v":0)"},
  };
  const std::vector<std::vector<SortKey>> orders = {
      {{"v", true}}, {{"v", false}}, {{"w", true}, {"v", false}}, {{"v", true}, {"w", false}}};
  for (std::size_t d = 0; d < datasets.size(); ++d) {
    Database db;
    for (std::size_t i = 0; i < datasets[d].size(); ++i) {
      std::string members = datasets[d][i];
      members += std::string(members.empty() ? "" : ",") + R"("w":)" + std::to_string(i % 2);
      put(db, "t", "k" + std::to_string(i), members);
    }
    const std::size_t n = datasets[d].size();
    for (const auto& keys : orders) {
      const std::vector<std::string> whole = sorted_keys(db, "t", keys);
      for (std::size_t skip : {0u, 1u, 3u}) {
        for (std::size_t take : {0u, 1u, 2u, 4u, 9u}) {
          std::vector<std::string> expected(whole.begin() + static_cast<std::ptrdiff_t>(std::min(skip, n)),
                                            whole.end());
          expected.resize(std::min(expected.size(), take));
          EXPECT_EQ(sorted_keys(db, "t", keys, {Step::Select{{"v"}}, Step::Skip{skip}, Step::Take{take}}), expected)
              << "dataset " << d << " skip " << skip << " take " << take;
        }
      }
    }
  }
}

// A large set sorted by one numeric member reads the numbers from the member's number column (filled
// by the first sort); nodes without a number there are read again, and writes leave the column. The
// same sort through a JSON path, which reads whole documents, is the reference.
TEST(SortTest, LargeSetsSortedByNumbersAgreeWithTheDocumentSort) {
  Database db;
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    const std::string value = i % 50 == 1   ? ""
                              : i % 97 == 5 ? R"("v":"x")"
                                            : R"("v":)" + std::to_string(i * 7919 % 1000);
    put(db, "t", "k" + std::to_string(i), value);
  }
  const auto expect_agree = [&](const char* when) {
    for (bool ascending : {true, false}) {
      for (const StepList& after : {StepList{}, StepList{Step::Take{10}}, StepList{Step::Skip{4990}, Step::Take{20}}}) {
        EXPECT_EQ(sorted_keys(db, "t", {{"v", ascending}}, after),
                  sorted_keys(db, "t", {{"__JP_OBJ__v", ascending}}, after))
            << when << (ascending ? " ascending " : " descending ") << after.size();
      }
    }
  };
  expect_agree("numbers and strings, first sort");
  expect_agree("numbers and strings, from the column");
  for (int i = 5; i < n; i += 97) put(db, "t", "k" + std::to_string(i), R"("v":-1)");
  expect_agree("numbers only");
  put(db, "t", "k3", R"("v":1e9)");
  put(db, "t", "k4", R"("v":null)");
  expect_agree("after writes");
}

class SortIndexWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) put(db, "t", "k" + std::to_string(i), "\"v\":" + std::to_string((i * 7) % 5));
  }

  // The same pipeline with and without the index on v.
  void expect_same(const StepList& steps) {
    Database plain;
    for (NodeId id : db.collection_members_of(coll("t")).ids()) {
      const NodeView node = db.node_data(id);
      std::string scratch;
      plain.put_node(node->slug, *db.payload_json(id, scratch));
    }
    rebuild_btree_index(db, "t", "v");
    EXPECT_EQ(keys_of(db, run_steps(db, steps)), keys_of(plain, run_steps(plain, steps)));
  }

  Database db;
};

TEST_F(SortIndexWalkTest, TiesKeepTheirInputOrder) {
  // The filter leaves the set in a different order from the index's stored order.
  expect_same({Step::Collection{coll("t")}, Step::Take{100}, Step::Sort{{{"v", false}}}, Step::Sort{{{"v", true}}}});
  expect_same({Step::Collection{coll("t")}, Step::WhereGt{"v", 0}, Step::Sort{{{"v", false}}}, Step::Take{4}});
}

TEST_F(SortIndexWalkTest, DuplicatesAreKept) {
  const NodeId k1 = seahash("t/k1");
  const NodeId k2 = seahash("t/k2");
  rebuild_btree_index(db, "t", "v");
  // The set holds k1 twice: both stay, also through the index walk.
  const StepList steps = {Step::Collection{coll("t")}, Step::Intersect{{Step::Many{{k1, k2}}}},
                          Step::Union{{Step::Many{{k1}}}}, Step::Sort{{{"v", true}}}};
  EXPECT_EQ(run_steps(db, steps).size(), 2u);
  const StepList twice = {Step::Collection{coll("t")}, Step::WhereIn{"v", {json::Value(2)}}, Step::Sort{{{"v", true}}}};
  EXPECT_EQ(run_steps(db, twice).size(), 3u);
}

TEST_F(SortIndexWalkTest, MixedKindsFollowTheValueOrderInBothDirections) {
  put(db, "t", "s", R"("v":"text")");
  put(db, "t", "arr", R"("v":[0])");
  put(db, "t", "null", R"("v":null)");
  put(db, "t", "none", "");
  put(db, "t", "yes", R"("v":true)");
  rebuild_btree_index(db, "t", "v");
  // Null and missing share the first key but sort apart; the array is not listed, and comes last
  // ascending, first descending. Ties keep the set's order in both directions.
  const auto sorted = [&](bool ascending, std::uint64_t take) {
    return keys_of(
        db, run_steps(db, StepList{Step::Collection{coll("t")}, Step::Sort{{{"v", ascending}}}, Step::Take{take}}));
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(sorted(true, 6), (Keys{"none", "null", "yes", "k0", "k5", "k10"}));
  const Keys descending{"arr", "s",  "k2", "k7", "k4",  "k9",  "k1",   "k6",  "k11",
                        "k3",  "k8", "k0", "k5", "k10", "yes", "null", "none"};
  EXPECT_EQ(sorted(false, 20), descending);
  EXPECT_EQ(sorted(false, 2), (Keys{"arr", "s"}));
  // The same through the general pipeline, a filter ahead of the sort.
  EXPECT_EQ(
      keys_of(db, run_steps(db, StepList{Step::Collection{coll("t")}, Step::Take{100}, Step::Sort{{{"v", true}}}})),
      (Keys{"none", "null", "yes", "k0", "k5", "k10", "k3", "k8", "k1", "k6", "k11", "k4", "k9", "k2", "k7", "s",
            "arr"}));
  expect_same({Step::Collection{coll("t")}, Step::Sort{{{"v", false}}}, Step::Take{3}});
  expect_same({Step::Collection{coll("t")}, Step::Sort{{{"v", true}}}, Step::Skip{1}, Step::Take{3}});
}

TEST_F(SortIndexWalkTest, AbsentFieldsComeFirstAscendingAndLastDescending) {
  put(db, "t", "none", "");
  expect_same({Step::Collection{coll("t")}, Step::Sort{{{"v", true}}}, Step::Take{3}});
  expect_same({Step::Collection{coll("t")}, Step::Sort{{{"v", false}}}});
}

TEST_F(SortIndexWalkTest, StopsAtTheLimitWithoutReadingPayloads) {
  rebuild_btree_index(db, "t", "v");
  CountingBackend& counter = count_payload_reads(db);
  // WhereGte is answered by the Collection step from the index; the Sort walks the index.
  const auto got = run_steps(db, StepList{Step::Collection{coll("t")}, Step::WhereGte{"v", 1},
                                          Step::Sort{{{"v", true}}}, Step::Select{{"v"}}, Step::Take{3}});
  EXPECT_EQ(keys_of(db, got), (std::vector<std::string>{"k3", "k8", "k1"}));
  EXPECT_EQ(counter.reads, 0);
}

}  // namespace
}  // namespace varnoke
