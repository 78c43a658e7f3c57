// An HNSW insert that runs out of memory at any allocation leaves the graph as it was: its slots,
// lists (level-0 rows, rows too long for their room, upper levels), memos and entry point.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <string>
#include <vector>

#include "../common/failing_allocations.h"
#include "storage/vector_file.h"
#include "vector/hnsw.h"

namespace varnoke {
namespace {

struct Case {
  const char* name;
  std::uint64_t m;  // above 127 (with a search breadth to match), level-0 lists outgrow their rows
  std::uint64_t ef;
  long step;             // between the failure points tried (wide lists make each insert slow)
  std::size_t nodes;     // in the graph before the insert
  std::size_t inserted;  // the node inserted: a new one (== nodes) or one of the graph's
};

// Vectors of four normal values for the ids 1000, 1001, ...
VectorStore store_of(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, 1.0f);
  VectorStore store;
  for (std::size_t i = 0; i < count; ++i) store.put(1000 + i, {value(rng), value(rng), value(rng), value(rng)});
  return store;
}

class HnswInsertFailure : public ::testing::TestWithParam<Case> {};

TEST_P(HnswInsertFailure, EveryFailurePointLeavesTheGraphAsItWas) {
  const Case& c = GetParam();
  const VectorStore store = store_of(c.nodes + 1, 7);
  HnswGraph graph = HnswGraph::with_m(c.m);
  for (std::size_t i = 0; i < c.nodes; ++i) graph.insert(Metric::L2, 1000 + i, store, c.ef);
  if (c.m > 127) ASSERT_GT(graph.lists(1000 + c.nodes - 1).front().size(), 255u);
  HnswGraph whole = graph;
  whole.insert(Metric::L2, 1000 + c.inserted, store, c.ef);

  for (long point = 0;; point += c.step) {
    SCOPED_TRACE("failure point " + std::to_string(point));
    HnswGraph copy = graph;
    bool threw = false;
    fail_allocations_from(point);
    try {
      copy.insert(Metric::L2, 1000 + c.inserted, store, c.ef);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = allocation_failed();
    fail_allocations_from(-1);
    ASSERT_TRUE(copy == (threw ? graph : whole));
    // The graph taken back takes the insert again as the untouched one does.
    if (threw) {
      copy.insert(Metric::L2, 1000 + c.inserted, store, c.ef);
      ASSERT_TRUE(copy == whole);
    }
    if (!failed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Inserts, HnswInsertFailure,
                         ::testing::Values(Case{"new_node", 4, 40, 1, 60, 60}, Case{"again", 4, 40, 1, 60, 17},
                                           Case{"long_rows", 130, 270, 9, 262, 262},
                                           Case{"long_rows_again", 130, 270, 9, 262, 261}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnoke
