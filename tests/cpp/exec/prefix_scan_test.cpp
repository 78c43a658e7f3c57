// A collection's members narrowed by per-node tests and cut by LIMIT are read only until the page is
// full, and COUNT(*) of a whole collection reads no payload; both answer what evaluating every member
// answers.
#include "exec/prefix_scan.h"

#include <gtest/gtest.h>

#include "core/index_build.h"
#include "exec/pipeline.h"
#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;
using V = json::Value;

constexpr int kMembers = 1000;

class PrefixScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kMembers; ++i) {
      const std::string tag = i % 100 == 7 ? "rare" : "common";
      put(db, "t", "k" + std::to_string(i),
          R"("score":)" + std::to_string(i) + R"(,"tag":")" + tag + R"(","b":)" + std::to_string(i % 3) +
              R"(,"bucket":)" + std::to_string(i % 100));
    }
    put(db, "u", "other", R"("score":1)");
  }

  // The steps with their trailing paging steps left out, then paged here.
  std::vector<NodeId> paged_in_full(StepList steps, std::uint64_t skip, std::uint64_t take) {
    std::vector<NodeId> all = run_steps(db, steps);
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(skip, all.size())));
    if (take < all.size()) all.resize(take);
    return all;
  }

  Database db;
};

TEST_F(PrefixScanTest, StopsReadingOnceThePageIsFull) {
  const Step t = Step::Collection{coll("t")};
  CountingBackend& counter = count_payload_reads(db);
  EXPECT_EQ(keys_of(db, run_steps(db, StepList{t, Step::Skip{2}, Step::Take{3}})),
            (std::vector<std::string>{"k2", "k3", "k4"}));
  EXPECT_EQ(counter.reads, 0);

  // Every member passes: the first ten fill a page of ten.
  const std::vector<NodeId> first = paged_in_full({t, Step::WhereGte{"score", 0}}, 0, 10);
  counter.reads = 0;
  EXPECT_EQ(run_steps(db, StepList{t, Step::WhereGte{"score", 0}, Step::Take{10}}), first);
  EXPECT_EQ(counter.reads, 10);

  // One member in 100 passes: runs grow until three have passed (member 207 is the third).
  counter.reads = 0;
  const StepList rare = {t, Step::WhereBetween{"bucket", 7, 7}, Step::Skip{1}, Step::Take{2}};
  EXPECT_EQ(keys_of(db, run_steps(db, rare)), (std::vector<std::string>{"k107", "k207"}));
  EXPECT_LT(counter.reads, kMembers / 2);
}

TEST_F(PrefixScanTest, AnswersWhatTheWholeSetAnswers) {
  const Step t = Step::Collection{coll("t")};
  StepList rare_or_low_twos;
  rare_or_low_twos.push_back(Step::WhereEq{"b", V(2)});
  rare_or_low_twos.push_back(Step::WhereLt{"score", 40});
  const Step either = Step::WhereOr{{{Step::WhereEq{"tag", V("rare")}}, rare_or_low_twos}};
  const std::vector<StepList> bodies = {
      {t},
      {t, Step::WhereEq{"tag", V("rare")}},
      {t, Step::WhereNeq{"tag", V("common")}, Step::WhereLt{"score", 500}},
      {t, Step::WhereIn{"b", {V(0), V("2")}}},
      {t, Step::WhereNot{Step(Step::WhereGt{"score", 3})}},
      {t, either},
      {t, Step::WhereEq{"missing", V()}},
      {Step::Collection{coll("none")}, Step::WhereEq{"tag", V("rare")}},
  };
  for (bool indexed : {false, true}) {
    if (indexed) rebuild_btree_index(db, "t", "b");
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      for (const auto& [skip, take] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
               {0, 0}, {0, 1}, {0, 10}, {3, 5}, {990, 100}, {5, 10000}}) {
        StepList steps = bodies[i];
        steps.push_back(Step::Skip{skip});
        steps.push_back(Step::Take{take});
        steps.push_back(Step::Select{{"score"}});
        EXPECT_EQ(run_steps(db, steps), paged_in_full(bodies[i], skip, take))
            << "body " << i << " skip " << skip << " take " << take << " indexed " << indexed;
      }
    }
  }
}

// OR under a LIMIT: a condition that refuses when a node reaches it refuses as it does without the
// LIMIT, even when the first members would fill the page.
TEST_F(PrefixScanTest, RefusedConditionsAreNotHiddenByTheLimit) {
  const Step refusing = Step::WhereOr{{{Step::WhereGte{"score", 0}}, {Step::StDWithin{1, 2, 3}}}};
  put(db, "t", "late", R"("score":-1)");
  EXPECT_THROW(run_steps(db, StepList{Step::Collection{coll("t")}, refusing, Step::Take{1}}), SqlError);
}

TEST_F(PrefixScanTest, WindowEnds) {
  using Steps = StepList;
  EXPECT_EQ(paging_window_end(Steps{}), std::nullopt);
  EXPECT_EQ(paging_window_end(Steps{Step::Skip{4}}), std::nullopt);
  EXPECT_EQ(paging_window_end(Steps{Step::Skip{4}, Step::Take{10}}), 14u);
  EXPECT_EQ(paging_window_end(Steps{Step::Take{10}, Step::Skip{4}, Step::Take{100}}), 10u);
  EXPECT_EQ(paging_window_end(Steps{Step::Take{10}, Step::Skip{20}}), 10u);
  EXPECT_EQ(paging_window_end(Steps{Step::Select{{"a"}}, Step::Distinct{}, Step::Take{3}}), 3u);
  EXPECT_EQ(paging_window_end(Steps{Step::WhereGt{"a", 1}, Step::Take{3}}), std::nullopt);
  EXPECT_EQ(paging_window_end(Steps{Step::Take{3}, Step::WhereGt{"a", 1}, Step::Take{1}}), 3u);
  EXPECT_EQ(paging_window_end(Steps{Step::Skip{~0ull}, Step::Take{~0ull}}), ~0ull);
}

TEST_F(PrefixScanTest, CountOfAWholeCollectionReadsNoPayload) {
  db.apply_remove("t/k5");
  CountingBackend& counter = count_payload_reads(db);
  const auto count = [&](std::string_view sql) { return texts(query(db, sql)).at(0); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), R"({"count":999})");
  EXPECT_EQ(count("SELECT COUNT(*) AS n, COUNT(*) AS m FROM t"), R"({"m":999,"n":999})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM t LIMIT 5"), R"({"count":5})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM t LIMIT 5 OFFSET 997"), R"({"count":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nothing"), R"({"count":0})");
  EXPECT_EQ(counter.reads, 0);
  EXPECT_EQ(collection_count(db, plan_of("SELECT COUNT(*) FROM t WHERE b = 1")), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM t WHERE b = 1"), R"({"count":333})");
}

}  // namespace
}  // namespace varnoke
