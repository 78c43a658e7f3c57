// Field filter steps, each case run with the per-node test and with the ordered index of the
// scan collection: both must keep exactly the same ids, in the same order.
#include "exec/field_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/index_build.h"
#include "exec/pipeline.h"
#include "exec/set_steps.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

// One filter step with the keys it must keep, listed in the order SetUp stores the documents. The
// name only labels a failure.
struct FilterCase {
  const char* name;
  Step step;
  std::vector<std::string> keys;  // expected survivors, in member order
};

// Every member has a distinct key; `x` takes many kinds of value.
class FieldFilterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"i30", R"("x":30)"},      {"f30", R"("x":30.0)"},
        {"s7", R"("x":"7")"},      {"t", R"("x":true)"},
        {"null", R"("x":null)"},   {"none", R"("y":1)"},
        {"arr", R"("x":[1,2])"},   {"arrf", R"("x":[1.0,2])"},
        {"obj", R"("x":{"k":1})"}, {"i1", R"("x":1)"},
        {"f15", R"("x":1.5)"},     {"i2", R"("x":2)"},
        {"big", R"("x":2.0001)"},  {"sa", R"("x":"a")"},
        {"neg", R"("x":-4)"},      {"tags", R"("x":["b","c","a"])"},
        {"taga", R"("x":["a"])"},  {"dot", R"("a.b":5,"a":{"b":6})"},
    };
    // Insertion order is the member order that the expected key lists rely on.
    for (const auto& [key, members] : docs) put(db, "t", key, members);
    // Matches x = 30 as well but lies in another collection, so it must not turn up in a scan of
    // t.
    put(db, "other", "o1", R"("x":30)");
    if (GetParam()) {
      rebuild_btree_index(db, "t", "x");
      rebuild_btree_index(db, "t", "a.b");
    }
  }

  // Through the filter arm (a Take keeps the Collection step from answering the filter itself).
  std::vector<std::string> survivors(const Step& step) {
    // Take{1000} drops nothing, as t has 18 members; it only stands between the scan and the
    // filter.
    return keys_of(db, run_steps(db, StepList{Step::Collection{coll("t")}, Step::Take{1000}, step}));
  }
  // Through the Collection step's shortcuts, which may list in index order: compared as sets.
  std::vector<std::string> survivors_as_set(const Step& step) {
    // Without the Take the filter directly follows the scan, which lets the Collection step answer
    // both at once.
    auto keys = keys_of(db, run_steps(db, StepList{Step::Collection{coll("t")}, step}));
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Database db;
};

TEST_P(FieldFilterTest, PerNodeTestsAndIndexAnswersAgree) {
  using V = json::Value;
  // Numbers compare by value, so 30 equals 30.0, but the array [1,2] does not equal [1.0,2].
  // Equality with null needs a stored null, whereas "is null" also takes a missing member, and
  // inequality keeps missing ones. Range tests drop whatever is not a number, so "7" is not above
  // 5. BETWEEN includes both ends: 1 to 2 keeps 1, 1.5 and 2 but not 2.0001. A NaN bound keeps
  // nothing. ArrayContains wants all listed values, so ["a"] fails for a and b, and an empty list
  // keeps every array.
  const std::vector<FilterCase> cases = {
      {"eq number", Step::WhereEq{"x", V(30)}, {"i30", "f30"}},
      {"eq float", Step::WhereEq{"x", V(30.0)}, {"i30", "f30"}},
      {"eq array", Step::WhereEq{"x", V(json::Array{V(1), V(2)})}, {"arr"}},
      {"eq string", Step::WhereEq{"x", V("7")}, {"s7"}},
      {"eq null", Step::WhereEq{"x", V()}, {"null"}},
      {"eq bool", Step::WhereEq{"x", V(true)}, {"t"}},
      {"neq null",
       Step::WhereNeq{"x", V()},
       {"i30", "f30", "s7", "t", "none", "arr", "arrf", "obj", "i1", "f15", "i2", "big", "sa", "neg", "tags", "taga",
        "dot"}},
      {"neq number keeps missing",
       Step::WhereNeq{"x", V(1)},
       {"i30", "f30", "s7", "t", "null", "none", "arr", "arrf", "obj", "f15", "i2", "big", "sa", "neg", "tags", "taga",
        "dot"}},
      {"gt drops non-numbers", Step::WhereGt{"x", 5}, {"i30", "f30"}},
      {"lt drops missing", Step::WhereLt{"x", 30}, {"i1", "f15", "i2", "big", "neg"}},
      {"gte", Step::WhereGte{"x", 30}, {"i30", "f30"}},
      {"lte", Step::WhereLte{"x", 1}, {"i1", "neg"}},
      {"between", Step::WhereBetween{"x", 1, 2}, {"i1", "f15", "i2"}},
      {"between inverted", Step::WhereBetween{"x", 2, 1}, {}},
      {"gt nan", Step::WhereGt{"x", NAN}, {}},
      {"lte nan", Step::WhereLte{"x", NAN}, {}},
      {"between nan and a number", Step::WhereBetween{"x", NAN, 40}, {}},
      {"gt minus infinity keeps every number",
       Step::WhereGt{"x", -INFINITY},
       {"i30", "f30", "i1", "f15", "i2", "big", "neg"}},
      {"lt infinity keeps every number", Step::WhereLt{"x", INFINITY}, {"i30", "f30", "i1", "f15", "i2", "big", "neg"}},
      {"in", Step::WhereIn{"x", {V(1.0), V("a"), V()}}, {"null", "i1", "sa"}},
      {"in array value", Step::WhereIn{"x", {V(json::Array{V(1), V(2)}), V(2)}}, {"arr", "i2"}},
      {"array contains", Step::ArrayContains{"x", {V("a"), V("b")}}, {"tags"}},
      {"array contains nothing", Step::ArrayContains{"x", {}}, {"arr", "arrf", "tags", "taga"}},
      {"is null", Step::WhereIsNull{"x", false}, {"null", "none", "dot"}},
      {"is not null",
       Step::WhereIsNull{"x", true},
       {"i30", "f30", "s7", "t", "arr", "arrf", "obj", "i1", "f15", "i2", "big", "sa", "neg", "tags", "taga"}},
      {"dotted name is one member", Step::WhereEq{"a.b", V(5)}, {"dot"}},
      {"json path", Step::WhereEq{"__JP_OBJ__a__b", V(6)}, {"dot"}},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(survivors(c.step), c.keys) << c.name;
    // The copy is sorted because the list of expected keys is in member order, while the
    // shortcut's result comes back sorted by key.
    auto as_set = c.keys;
    std::sort(as_set.begin(), as_set.end());
    EXPECT_EQ(survivors_as_set(c.step), as_set) << c.name;
  }
}

TEST_P(FieldFilterTest, DuplicatesStayAndOrderIsKept) {
  // A node id is the hash of "collection/key", so the tests can name nodes without keeping what
  // put returned.
  const NodeId i1 = seahash("t/i1");
  const NodeId i2 = seahash("t/i2");
  const NodeId s7 = seahash("t/s7");
  // A Many source is not known to hold members only, so the per-node test runs either way.
  EXPECT_EQ(run_steps(db, StepList{Step::Many{{i2, s7, i1, i2}}, Step::WhereLt{"x", 5}}),
            (std::vector<NodeId>{i2, i1, i2}));
  // Ids of another collection brought in by a Union are tested too, not dropped by the index.
  const NodeId o1 = seahash("other/o1");
  // The union holds sa from t and o1 from the other collection. The string "a" is no number and is
  // dropped, while o1 has x = 30 and stays. An index on t alone knows nothing of o1, so using it
  // here would lose that id.
  EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("t")}, Step::WhereEq{"x", json::Value("a")},
                                   Step::Union{{Step::One{o1}}}, Step::WhereGt{"x", 10}}),
            (std::vector<NodeId>{o1}));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, FieldFilterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "PerNode"; });

TEST(FieldFilterBatchTest, SixtyFourIdsReadInOneBatchGiveTheSameAnswer) {
  // The two sizes lie on either side of the batch limit. Every third name is "ann": 21 of 63, and
  // 22 of 64, where the last id is itself a match, so a batch that lost its end would show.
  for (std::size_t n : {63u, 64u}) {
    Database db;
    std::vector<NodeId> expected;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = i % 3 == 0 ? "\"ann\"" : "\"bob\"";
      const NodeId id = put(db, "t", "k" + std::to_string(i), "\"name\":" + name);
      if (i % 3 == 0) expected.push_back(id);
    }
    EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("t")}, Step::WhereEq{"name", json::Value("ann")}}),
              expected);
    // The names are only "ann" and "bob", so leaving out "bob" must give the same ids as asking
    // for "ann".
    EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("t")}, Step::WhereNeq{"name", json::Value("bob")}}),
              expected);
  }
}

// String equality, inequality and IN read the member as text: they keep exactly the nodes the test
// of the parsed document keeps, in small and batched sets, whatever kind the member holds.
TEST(FieldFilterStringTest, TextTestsAgreeWithTheDocumentTest) {
  const std::vector<const char*> members = {
      R"("x":"a")",   R"("x":"\u0061")",  R"("x":"A")", R"("x":"a\"b")", R"("x":"é")",
      R"("x":"")",    R"("x":1)",         R"("x":"1")", R"("x":null)",   R"("x":true)",
      R"("x":["a"])", R"("x":{"a":"a"})", R"("y":"a")", R"("x" : "a")",  R"("x":"b","x":"a")",
  };
  using V = json::Value;
  // Thirteen values, of which only the last occurs in a document, and there it is written with an
  // escape. This sets a long IN list beside the short and the empty one.
  std::vector<V> many;
  for (int i = 0; i < 12; ++i) many.push_back(V("v" + std::to_string(i)));
  many.push_back(V("a\"b"));
  const std::vector<Step> steps = {
      Step::WhereEq{"x", V("a")},           Step::WhereEq{"x", V("a\"b")}, Step::WhereEq{"x", V("")},
      Step::WhereEq{"x", V("é")},           Step::WhereNeq{"x", V("a")},   Step::WhereNeq{"missing", V("a")},
      Step::WhereIn{"x", {V("A"), V("1")}}, Step::WhereIn{"x", many},      Step::WhereIn{"x", {}},
  };
  for (int copies : {1, 8}) {  // 15 and 120 members: read one by one, and in one batch
    Database db;
    for (int c = 0; c < copies; ++c) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        put(db, "t", std::to_string(c) + "-" + std::to_string(i), members[i]);
      }
    }
    const IdListView members = db.collection_members_of(coll("t"));
    for (const Step& step : steps) {
      // The expected ids come from running the condition on each parsed document, not from a
      // written list. The test therefore requires agreement and does not itself say, for instance,
      // which of two x members counts.
      std::vector<NodeId> expected;
      for (NodeId id : members.ids()) {
        // The parsed value lives in this local for one round, which is long enough for the pointer
        // handed to holds. Without a document the condition is given a null pointer.
        const auto doc = db.node_payload_value(id);
        if (ConditionTest(step).holds(doc ? &*doc : nullptr)) expected.push_back(id);
      }
      // Compares the order as well as the ids, and the message names the step and the number of
      // copies.
      EXPECT_EQ(run_steps(db, StepList{Step::Collection{coll("t")}, step}), expected) << step_name(step) << copies;
    }
  }
}

TEST(FieldReaderTest, ComputedAndPathColumns) {
  const json::Value doc = json::parse(R"({"name":"Ann","data":{"a":{"b":7}},"a.b":1})");
  // Computed results such as "7" and "ANN" do not occur in the constant document, so the reader is
  // given a place for them. Each result is checked before the next read is handed the same scratch
  // value.
  json::Value scratch;
  // The text form of a path gives the number 7 as the string "7".
  const json::Value* v = FieldReader("__JP_TEXT__data__a__b").read(doc, scratch);
  // ASSERT_NE ends the test here, so the next line never dereferences a null pointer.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, json::Value("7"));
  v = FieldReader("a.b").read(doc, scratch);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, json::Value(1));
  v = FieldReader("__FUNC__UPPER__name").read(doc, scratch);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, json::Value("ANN"));
  // A missing member gives a null pointer, which keeps it apart from a stored JSON null.
  EXPECT_EQ(FieldReader("missing").read(doc, scratch), nullptr);
}

}  // namespace
}  // namespace varnoke
