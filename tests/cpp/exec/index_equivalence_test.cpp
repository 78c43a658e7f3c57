// Property: an ordered index never changes a result. Random documents go into two databases, one
// with ordered indexes on every queried field; random pipelines must give the same ids (as a
// multiset where the order is unspecified, in order where a sort fixes it) and the same rows. A
// sort through an index gives the general sort's value order whatever kinds a field mixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/index_build.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;
using V = json::Value;

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A member text for a field that holds many kinds of value, or nothing.
  std::string mixed_member(const char* name) {
    static const char* values[] = {"1",     "1.0",  "2",   "-3",    "2.5",       "\"1\"", "\"x\"", "\"y\"", "true",
                                   "false", "null", "[1]", "[1,2]", "{\"k\":1}", "7",     "30",    "30.0"};
    const int i = pick(19);
    if (i >= 17) return "";
    return std::string("\"") + name + "\":" + values[i];
  }

  std::string number_member(const char* name) {
    const int i = pick(12);
    if (i == 11) return "";
    return std::string("\"") + name + "\":" + (i == 10 ? "4.5" : std::to_string(i % 6));
  }

  V value() {
    static const std::vector<V> values = {
        V(1), V(1.0), V(2), V(-3), V("1"), V("x"), V(true), V(), V(json::Array{V(1)}), V(30), V(2.5), V(0)};
    return values[static_cast<std::size_t>(pick(static_cast<int>(values.size())))];
  }

  double bound() {
    static const double bounds[] = {-3, 0, 1, 1.5, 2, 2.5, 5, 30, -1e300, 1e300};
    return bounds[pick(10)];
  }

  Step condition(int depth = 0) {
    static const char* fields[] = {"a", "n", "s"};
    const std::string f = fields[pick(3)];
    switch (pick(depth < 2 ? 12 : 10)) {
      case 0: return Step::WhereEq{f, value()};
      case 1: return Step::WhereNeq{f, value()};
      case 2: return Step::WhereGt{f, bound()};
      case 3: return Step::WhereLt{f, bound()};
      case 4: return Step::WhereGte{f, bound()};
      case 5: return Step::WhereLte{f, bound()};
      case 6: return Step::WhereBetween{f, bound(), bound()};
      case 7: return Step::WhereIn{f, {value(), value()}};
      case 8: return Step::WhereIsNull{f, pick(2) == 0};
      case 9: return Step::ArrayContains{f, {V(1)}};
      case 10: return Step::WhereNot{Step(condition(depth + 1))};
      default: return Step::WhereOr{{{condition(depth + 1)}, {condition(depth + 1), condition(depth + 1)}}};
    }
  }

 private:
  std::mt19937 rng_;
};

class IndexEquivalenceTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    Generator gen(GetParam());
    for (int i = 0; i < 80; ++i) {
      const char* collection = i % 8 == 7 ? "u" : "t";
      std::string members = "\"u\":" + std::to_string((i * 37) % 101);
      for (const std::string& m : {gen.mixed_member("a"), gen.number_member("n"), gen.mixed_member("s")}) {
        if (!m.empty()) members += "," + m;
      }
      put(plain, collection, "k" + std::to_string(i), members);
      put(indexed, collection, "k" + std::to_string(i), members);
    }
    for (const char* field : {"a", "n", "s", "u"}) rebuild_btree_index(indexed, "t", field);
  }

  static std::vector<NodeId> sorted(std::vector<NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The values of `field` along the ids, as JSON texts ("-" when missing).
  static std::vector<std::string> values_along(const Database& db, const std::vector<NodeId>& ids, const char* field) {
    std::vector<std::string> out;
    for (NodeId id : ids) {
      const auto doc = db.node_payload_value(id);
      const V* v = doc ? doc->get(field) : nullptr;
      out.push_back(v ? json::to_string(*v) : "-");
    }
    return out;
  }

  Database plain;
  Database indexed;
};

TEST_P(IndexEquivalenceTest, FiltersSortsAndRowsAgree) {
  Generator gen(GetParam() * 7919u + 1);
  for (int round = 0; round < 150; ++round) {
    StepList steps = {Step::Collection{coll("t")}};
    const int conditions = 1 + gen.pick(3);
    for (int c = 0; c < conditions; ++c) steps.push_back(gen.condition());
    std::string described;
    for (const Step& s : steps) described += std::to_string(s.index()) + " ";

    // Filters: the same multiset of ids.
    EXPECT_EQ(sorted(run_steps(plain, steps)), sorted(run_steps(indexed, steps))) << described;

    // A sort on a unique field fixes the order; one on a field of numbers fixes the key sequence
    // (ties may differ: the Collection step lists index answers in key order).
    StepList by_u = steps;
    by_u.push_back(Step::Sort{{{"u", gen.pick(2) == 0}}});
    by_u.push_back(Step::Take{static_cast<std::uint64_t>(gen.pick(20))});
    EXPECT_EQ(run_steps(plain, by_u), run_steps(indexed, by_u)) << described;
    StepList by_n = steps;
    by_n.push_back(Step::Sort{{{"n", gen.pick(2) == 0}}});
    by_n.push_back(Step::Take{static_cast<std::uint64_t>(5 + gen.pick(60))});
    EXPECT_EQ(values_along(plain, run_steps(plain, by_n), "n"), values_along(indexed, run_steps(indexed, by_n), "n"))
        << described;
    // With the filters run by their arms (a Take keeps the Collection step from answering them) the
    // set keeps member order in both, so ties must agree exactly.
    StepList in_place = steps;
    in_place.insert(in_place.begin() + 1, Step::Take{1000});
    in_place.push_back(Step::Sort{{{"n", gen.pick(2) == 0}}});
    in_place.push_back(Step::Take{static_cast<std::uint64_t>(5 + gen.pick(60))});
    EXPECT_EQ(run_steps(plain, in_place), run_steps(indexed, in_place)) << described;

    // Aggregate rows.
    StepList aggregate = steps;
    aggregate.push_back(Step::Select{{"__AGG__COUNT__*", "__AS__c\x01__AGG__COUNT__n", "__AGG__SUM__n", "__AGG__MIN__n",
                                      "__AGG__MAX__a", "__AS__v\x01__AGG__AVG__u"}});
    EXPECT_EQ(texts(rows_of(plain, aggregate)), texts(rows_of(indexed, aggregate))) << described;
  }
}

TEST_P(IndexEquivalenceTest, MixedKindsSortInTheValueOrder) {
  for (const char* field : {"a", "s"}) {
    for (bool ascending : {true, false}) {
      const StepList steps = {Step::Collection{coll("t")}, Step::Sort{{{field, ascending}}}};
      const auto got = run_steps(indexed, steps);
      EXPECT_EQ(got, run_steps(plain, steps)) << field << ascending;
      for (std::uint64_t limit : {1u, 7u, 200u}) {
        StepList paged = steps;
        paged.push_back(Step::Take{limit});
        const auto first = run_steps(indexed, paged);
        EXPECT_EQ(first, std::vector<NodeId>(got.begin(), got.begin() + std::min<std::size_t>(limit, got.size())))
            << field << ascending << limit;
        EXPECT_EQ(first, run_steps(plain, paged)) << field << ascending << limit;
      }
    }
  }
}

TEST_P(IndexEquivalenceTest, WholeCollectionOrderAndRows) {
  for (const char* field : {"n", "u"}) {
    for (bool ascending : {true, false}) {
      for (std::uint64_t limit : {0u, 1u, 7u, 200u}) {
        const StepList steps = {Step::Collection{coll("t")}, Step::Sort{{{field, ascending}}}, Step::Take{limit}};
        EXPECT_EQ(run_steps(plain, steps), run_steps(indexed, steps)) << field << ascending << limit;
        StepList selected = steps;
        selected.push_back(Step::Select{{field, "_collection"}});
        const auto a = rows_of(plain, selected);
        const auto b = rows_of(indexed, selected);
        EXPECT_EQ(slugs(a), slugs(b)) << field << ascending << limit;
        EXPECT_EQ(texts(a), texts(b)) << field << ascending << limit;
      }
    }
  }
}

TEST_P(IndexEquivalenceTest, GroupedRowsAgree) {
  for (const char* field : {"n", "a"}) {
    const std::string g = field;
    // The general path in both (HAVING keeps the index group path out).
    const StepList steps = {
        Step::Collection{coll("t")}, Step::WhereGte{"u", 10},
        Step::GroupBy{{g}},          Step::Having{{Step::WhereGt{"__AGG__COUNT__*", 0}}},
        Step::Sort{{{g, true}}},     Step::Select{{g, "__AGG__COUNT__*", "__AGG__SUM__u", "__AGG__MAX__n"}}};
    auto a = texts(rows_of(plain, steps));
    auto b = texts(rows_of(indexed, steps));
    if (g == "a") {
      // The groups are met in another order (the index lists the u range in key order) and the
      // value ordering leaves mixed kinds equal, so only the set of rows is fixed.
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    EXPECT_EQ(a, b) << field;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexEquivalenceTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace varnoke
