#include "vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "storage/vector_file.h"
#include "vector/distance.h"
#include "vector/hnsw_bulk.h"

namespace varnoke {
namespace {

using Vec = std::vector<float>;

std::vector<Vec> random_vectors(std::size_t count, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<Vec> vectors(count, Vec(dim));
  for (Vec& v : vectors) {
    for (float& x : v) x = dist(rng);
  }
  return vectors;
}

// Ids far from 0..n so that the graph never relies on small dense ids.
NodeId id_of(std::size_t i) { return 0x9000000000000000ull + i * 7919; }

std::vector<NodeId> brute_force(Metric metric, const std::vector<Vec>& vectors, const Vec& query, std::size_t k) {
  std::vector<std::pair<float, NodeId>> all;
  for (std::size_t i = 0; i < vectors.size(); ++i)
    all.push_back({vector_distance(metric, query, vectors[i]), id_of(i)});
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

// One graph per metric over 10000 random 64-dimensional vectors; 100 queries against brute force.
// Random 64-dimensional data is hard for a graph: the default breadth of 50 finds about 85%, so the
// queries search wider.
constexpr std::uint64_t kRecallBreadth = 200;

class HnswRecall : public ::testing::TestWithParam<Metric> {};

TEST_P(HnswRecall, TopTenMatchesBruteForce) {
  const Metric metric = GetParam();
  const std::vector<Vec> vectors = random_vectors(10000, 64, 42);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(16);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    store.put(id_of(i), vectors[i]);
    graph.insert(metric, id_of(i), store, kDefaultEfConstruction);
  }
  ASSERT_EQ(graph.size(), vectors.size());

  const std::vector<Vec> queries = random_vectors(100, 64, 43);
  std::size_t hits = 0;
  for (const Vec& q : queries) {
    const std::vector<NodeId> expected = brute_force(metric, vectors, q, 10);
    const std::vector<NodeId> got = graph.search_knn(metric, q, 10, kRecallBreadth, store);
    ASSERT_EQ(got.size(), 10u);
    for (NodeId id : got) hits += std::count(expected.begin(), expected.end(), id);
  }
  const double recall = double(hits) / (10.0 * queries.size());
  EXPECT_GE(recall, 0.95) << metric_name(metric);

  // Caps hold on every level: m_max0 on level 0, m above.
  for (NodeId id : graph.ids()) {
    const HnswLists lists = graph.lists(id);
    for (std::size_t level = 0; level < lists.size(); ++level) {
      EXPECT_LE(lists[level].size(), level == 0 ? graph.m_max0 : graph.m);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswRecall, ::testing::Values(Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1),
                         [](const auto& info) { return std::string(metric_name(info.param)); });

// A vector with NaN components stored first becomes the entry point: neither the inserts after it
// nor the searches may stop there. Both build paths, recall against brute force over the others.
TEST(HnswGraph, NanEntryPointStopsNoSearch) {
  std::vector<Vec> vectors = random_vectors(1500, 8, 7);
  vectors[0].assign(8, std::numeric_limits<float>::quiet_NaN());
  const std::vector<Vec> others(vectors.begin() + 1, vectors.end());
  VectorStore store;
  HnswGraph inserted = HnswGraph::with_m(16);
  std::vector<NodeId> ids;
  std::vector<std::span<const float>> rows;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    store.put(id_of(i), vectors[i]);
    inserted.insert(Metric::L2, id_of(i), store, kDefaultEfConstruction);
    ids.push_back(id_of(i));
    rows.push_back(vectors[i]);
  }
  const HnswGraph bulk = hnsw_build_bulk(Metric::L2, rows, ids, 16, kDefaultEfConstruction, 1);
  const std::vector<Vec> queries = random_vectors(50, 8, 8);
  for (const HnswGraph* graph : {static_cast<const HnswGraph*>(&inserted), &bulk}) {
    std::size_t hits = 0;
    for (const Vec& q : queries) {
      std::vector<NodeId> expected = brute_force(Metric::L2, others, q, 10);
      for (NodeId& id : expected) id = id_of(((id - id_of(0)) / 7919) + 1);
      const std::vector<NodeId> got = graph->search_knn(Metric::L2, q, 10, 50, store);
      ASSERT_EQ(got.size(), 10u);
      for (NodeId id : got) hits += std::count(expected.begin(), expected.end(), id);
    }
    EXPECT_GE(double(hits) / (10.0 * queries.size()), 0.95) << (graph == &bulk ? "bulk" : "inserted");
    // A level search that starts at the NaN node moves on from it.
    const std::vector<HnswCandidate> found = hnsw_search_layer(Metric::L2, *graph, queries[0], id_of(0), 50, 0, store);
    ASSERT_EQ(found.size(), 50u);
    EXPECT_EQ(found.front().id, id_of(((brute_force(Metric::L2, others, queries[0], 1)[0] - id_of(0)) / 7919) + 1));
  }
}

// Removing with repair keeps every node left reachable from the entry on level 0, and the searches
// right, where most of the graph went in the order it was built.
TEST(HnswGraph, RemovalsThatRepairKeepTheGraphWhole) {
  const std::vector<Vec> vectors = random_vectors(1000, 8, 21);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(8);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    store.put(id_of(i), vectors[i]);
    graph.insert(Metric::L2, id_of(i), store, 100);
  }
  std::vector<Vec> left;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i % 10 == 9) {
      left.push_back(vectors[i]);
      continue;
    }
    store.erase(id_of(i));
    graph.remove_node(Metric::L2, id_of(i), store);
  }
  ASSERT_EQ(graph.size(), left.size());
  std::vector<NodeId> reached{graph.entry_point->id};
  for (std::size_t i = 0; i < reached.size(); ++i) {
    const HnswLists lists = graph.lists(reached[i]);
    for (NodeId n : lists[0]) {
      if (graph.contains(n) && std::find(reached.begin(), reached.end(), n) == reached.end()) reached.push_back(n);
    }
  }
  EXPECT_EQ(reached.size(), left.size());
  std::size_t hits = 0;
  const std::vector<Vec> queries = random_vectors(30, 8, 22);
  for (const Vec& q : queries) {
    std::vector<NodeId> expected = brute_force(Metric::L2, left, q, 10);
    for (NodeId& id : expected) id = id_of(((id - id_of(0)) / 7919) * 10 + 9);
    const std::vector<NodeId> got = graph.search_knn(Metric::L2, q, 10, 50, store);
    ASSERT_EQ(got.size(), 10u);
    for (NodeId id : got) hits += std::count(expected.begin(), expected.end(), id);
  }
  EXPECT_GE(double(hits) / (10.0 * queries.size()), 0.95);
}

TEST(HnswGraph, MostlyRemovedOnceRemovalsOutnumberTheRest) {
  const std::vector<Vec> vectors = random_vectors(20, 4, 3);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(4);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    store.put(id_of(i), vectors[i]);
    graph.insert(Metric::L2, id_of(i), store, 50);
  }
  for (std::size_t i = 0; i < 10; ++i) graph.remove_node(id_of(i));
  EXPECT_FALSE(graph.mostly_removed());
  graph.remove_node(id_of(10));
  EXPECT_TRUE(graph.mostly_removed());
}

TEST(HnswGraph, CreationRaisesSmallM) {
  const HnswGraph graph = HnswGraph::with_m(1);
  EXPECT_EQ(graph.m, 2u);
  EXPECT_EQ(graph.m_max0, 4u);
  EXPECT_DOUBLE_EQ(graph.level_mult, 1.0 / std::log(2.0));
  const HnswGraph standard = HnswGraph::with_m(16);
  EXPECT_EQ(standard.m_max0, 32u);
  EXPECT_EQ(standard.level_mult, 0.36067376022224085);
}

TEST(HnswGraph, FirstInsertBecomesEntryPoint) {
  VectorStore store;
  store.put(7, {1, 2});
  HnswGraph graph = HnswGraph::with_m(16);
  graph.insert(Metric::Cosine, 7, store, 200);
  const std::uint64_t level = hnsw_node_level(7, 0, graph.level_mult);
  ASSERT_TRUE(graph.entry_point);
  EXPECT_EQ(*graph.entry_point, (HnswEntryPoint{7, level}));
  EXPECT_EQ(graph.lists(7), HnswLists(level + 1));
}

TEST(HnswGraph, InsertWithoutStoredVectorDoesNothing) {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(16);
  graph.insert(Metric::L2, 1, store, 200);
  EXPECT_EQ(graph.size(), 0u);
  EXPECT_FALSE(graph.entry_point);
}

TEST(HnswGraph, LevelDrawIsDeterministicAndBounded) {
  const double mult = HnswGraph::with_m(16).level_mult;
  std::size_t above_zero = 0;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    const std::uint64_t level = hnsw_node_level(i * 0x9E3779B97F4A7C15ull, i, mult);
    EXPECT_LE(level, 12u);
    EXPECT_EQ(level, hnsw_node_level(i * 0x9E3779B97F4A7C15ull, i, mult));
    above_zero += level > 0;
  }
  // P(level > 0) = 1/m.
  EXPECT_NEAR(double(above_zero) / 100000, 1.0 / 16, 0.01);
}

TEST(HnswGraph, DotOrdersByLargestDotProduct) {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(16);
  const std::vector<std::pair<NodeId, Vec>> stored = {{1, {-1, 0}}, {2, {1, 0}}, {3, {2, 0}}};
  for (const auto& [id, v] : stored) {
    store.put(id, v);
    graph.insert(Metric::Dot, id, store, 200);
  }
  EXPECT_EQ(graph.search_knn(Metric::Dot, Vec{1, 0}, 3, 50, store), (std::vector<NodeId>{3, 2, 1}));
}

TEST(HnswGraph, ReinsertKeepsNodeCount) {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(16);
  for (NodeId id = 1; id <= 20; ++id) {
    store.put(id, {float(id), 1});
    graph.insert(Metric::L2, id, store, 200);
  }
  store.put(5, {100, 1});
  graph.insert(Metric::L2, 5, store, 200);
  EXPECT_EQ(graph.size(), 20u);
  EXPECT_EQ(graph.search_knn(Metric::L2, Vec{100, 1}, 1, 50, store), std::vector<NodeId>{5});
}

TEST(HnswGraph, ReinsertingTheEntryPointKeepsTheGraphSearchable) {
  const std::vector<Vec> vectors = random_vectors(500, 8, 5);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(16);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    store.put(id_of(i), vectors[i]);
    graph.insert(Metric::L2, id_of(i), store, 100);
  }
  for (int round = 0; round < 3; ++round) {
    const NodeId entry = graph.entry_point->id;
    store.put(entry, *store.get(entry));
    graph.insert(Metric::L2, entry, store, 100);
    for (const auto& list : graph.lists(entry)) EXPECT_EQ(std::count(list.begin(), list.end(), entry), 0);
  }
  const Vec& q = vectors[123];
  EXPECT_EQ(graph.search_knn(Metric::L2, q, 10, 50, store), brute_force(Metric::L2, vectors, q, 10));
}

TEST(HnswGraph, SearchEdgeCases) {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(16);
  EXPECT_TRUE(graph.search_knn(Metric::Cosine, Vec{1}, 5, 50, store).empty()) << "no entry point";
  for (NodeId id = 1; id <= 10; ++id) {
    store.put(id, {float(id), 2, 3});
    graph.insert(Metric::L2, id, store, 200);
  }
  EXPECT_TRUE(graph.search_knn(Metric::L2, Vec{1, 2, 3}, 0, 50, store).empty()) << "k = 0";
  // A shorter query is compared over its own length.
  EXPECT_EQ(graph.search_knn(Metric::L2, Vec{4}, 1, 50, store), std::vector<NodeId>{4});
  // An entry node without a vector yields nothing.
  store.erase(graph.entry_point->id);
  EXPECT_TRUE(graph.search_knn(Metric::L2, Vec{4, 2, 3}, 3, 50, store).empty());
}

// The visited set moves to a new stamp per level searched and starts its stamps afresh once they run
// out. Nodes of a far cluster keep the stamp of the one search that met them while searches elsewhere
// go round every stamp; the next search there must still find them.
TEST(HnswGraph, AnswersHoldThroughTheVisitedStampWrap) {
  std::vector<Vec> vectors = random_vectors(400, 4, 11);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (float& x : vectors[i]) x += i % 2 == 0 ? 100.0f : -100.0f;
  }
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(6);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    store.put(id_of(i), vectors[i]);
    graph.insert(Metric::L2, id_of(i), store, 40);
  }
  const Vec near_even{100, 100, 100, 100};
  const Vec near_odd{-100, -100, -100, -100};
  const std::vector<NodeId> even = graph.search_knn(Metric::L2, near_even, 5, 12, store);
  const std::vector<NodeId> odd = graph.search_knn(Metric::L2, near_odd, 5, 12, store);
  EXPECT_EQ(even, brute_force(Metric::L2, vectors, near_even, 5));
  EXPECT_EQ(odd, brute_force(Metric::L2, vectors, near_odd, 5));
  // Every search uses as many stamps as the graph has levels, so 65535 searches after one search
  // (with 65535 stamps to a round) the stamps come back to that search's own.
  for (int round = 0; round < 2; ++round) {
    for (int run = 1; run < 65535; ++run) ASSERT_EQ(graph.search_knn(Metric::L2, near_even, 5, 12, store), even);
    EXPECT_EQ(graph.search_knn(Metric::L2, near_odd, 5, 12, store), odd) << "round " << round;
  }
}

TEST(HnswGraph, SearchBreadth) {
  EXPECT_EQ(hnsw_search_breadth(std::nullopt, 5), 50u);
  EXPECT_EQ(hnsw_search_breadth(std::nullopt, 40), 120u);
  EXPECT_EQ(hnsw_search_breadth(10, 40), 40u);
  EXPECT_EQ(hnsw_search_breadth(0, 3), 3u);
}

TEST(HnswGraph, RemoveMovesEntryPointAndUnlinks) {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(4);
  for (NodeId id = 1; id <= 200; ++id) {
    store.put(id, {float(id % 17), float(id % 5)});
    graph.insert(Metric::L2, id, store, 50);
  }
  const NodeId entry = graph.entry_point->id;
  const HnswLists listed_by_entry = graph.lists(entry);
  graph.remove_node(entry);
  EXPECT_FALSE(graph.contains(entry));
  ASSERT_TRUE(graph.entry_point);
  std::size_t most_levels = 0;
  for (NodeId id : graph.ids()) most_levels = std::max(most_levels, graph.lists(id).size());
  EXPECT_EQ(graph.lists(graph.entry_point->id).size(), most_levels);
  EXPECT_EQ(graph.entry_point->level, most_levels - 1);

  // Nodes the removed one listed no longer name it (others may keep one-way links).
  for (const auto& level : listed_by_entry) {
    for (NodeId n : level) {
      for (const auto& list : graph.lists(n)) EXPECT_EQ(std::count(list.begin(), list.end(), entry), 0) << n;
    }
  }

  while (graph.size() > 0) graph.remove_node(graph.ids().front());
  EXPECT_FALSE(graph.entry_point);
  graph.insert(Metric::L2, 9, store, 50);
  EXPECT_EQ(graph.entry_point->id, 9u);
}

// Builds a store where every id lies on the x axis at the given position.
VectorStore axis_store(const std::vector<std::pair<NodeId, float>>& points) {
  VectorStore store;
  for (const auto& [id, x] : points) store.put(id, {x, 0});
  return store;
}

TEST(HnswSearchLayer, FullResultHeapDropsSmallerIdAmongEqualDistances) {
  // Query at 0; entry 1 at distance 1.0, neighbours 5 and 9 at 0.25, then 7 at 0.04.
  const VectorStore store = axis_store({{1, 1.0f}, {5, 0.5f}, {9, -0.5f}, {7, 0.2f}});
  HnswGraph graph;
  graph.set_lists(1, {{5, 9, 7}});
  const auto found = hnsw_search_layer(Metric::L2, graph, Vec{0, 0}, 1, 2, 0, store);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, 7u);
  EXPECT_EQ(found[1].id, 9u);
}

TEST(HnswSearchLayer, EfZeroBehavesAsOne) {
  const VectorStore store = axis_store({{1, 3.0f}, {2, 2.0f}, {3, 1.0f}});
  HnswGraph graph;
  graph.set_lists(1, {{2}});
  graph.set_lists(2, {{1, 3}});
  graph.set_lists(3, {{2}});
  for (std::uint64_t ef : {0u, 1u}) {
    const auto found = hnsw_search_layer(Metric::L2, graph, Vec{0, 0}, 1, ef, 0, store);
    ASSERT_EQ(found.size(), 1u) << ef;
    EXPECT_EQ(found[0].id, 3u);
  }
  EXPECT_TRUE(hnsw_search_layer(Metric::L2, graph, Vec{0, 0}, 42, 5, 0, store).empty()) << "entry has no vector";
}

TEST(HnswGraph, MemoryBytesCountsTableAndLists) {
  HnswGraph graph;
  EXPECT_EQ(graph.memory_bytes(), 0u);
  graph.set_lists(1, {{2, 3}});
  const std::uint64_t one_level = graph.memory_bytes();
  // Three slots (1 and the ghosts 2, 3), each with a level-0 row of 33 entries.
  EXPECT_GE(one_level, 3u * 33 * 4);
  graph.set_lists(1, {{2, 3}, {2, 3, 4, 5, 6, 7, 8, 9}});
  EXPECT_GT(graph.memory_bytes(), one_level + 8 * 4);
}

// Lists longer than a level-0 row, ghosts (ids only named by lists) and removal all keep the lists
// exactly as given.
TEST(HnswGraph, TableKeepsListsOfAnyLength) {
  HnswGraph graph = HnswGraph::with_m(2);  // rows of four
  const HnswLists long_list = {{9, 8, 7, 6, 5, 4}, {3}};
  graph.set_lists(1, long_list);
  graph.set_lists(2, {{1}});
  EXPECT_EQ(graph.lists(1), long_list);
  EXPECT_EQ(graph.ids(), (std::vector<NodeId>{1, 2}));
  EXPECT_FALSE(graph.contains(9)) << "a ghost is not a node";
  EXPECT_TRUE(graph.lists(9).empty());

  graph.set_lists(1, {{9}});
  EXPECT_EQ(graph.lists(1), HnswLists{{9}}) << "a long row shrinks back";
  graph.set_lists(9, {{}});
  EXPECT_TRUE(graph.contains(9)) << "a ghost becomes a node";
  EXPECT_EQ(graph.size(), 3u);

  graph.remove_node(1);
  EXPECT_FALSE(graph.contains(1));
  EXPECT_EQ(graph.lists(2), HnswLists{{1}}) << "a one-way link to a removed node stays";
  graph.set_lists(1, {});
  EXPECT_TRUE(graph.contains(1));
  EXPECT_TRUE(graph.lists(1).empty()) << "a node without lists";
}

TEST(HnswGraph, EqualityComparesNodesNotLayout) {
  HnswGraph a, b;
  a.set_lists(1, {{2}});
  a.set_lists(2, {{1}});
  b.set_lists(2, {{1}});
  b.set_lists(1, {{2}});
  EXPECT_EQ(a, b);
  b.remove_node(2);  // also unlinks it from 1
  EXPECT_NE(a, b);
  b.set_lists(2, {{1}});
  b.set_lists(1, {{2}});
  EXPECT_EQ(a, b) << "a ghost slot left behind does not count";
  const HnswGraph copy = a;
  EXPECT_EQ(copy, a);
  b.set_lists(2, {{1, 3}});
  EXPECT_NE(a, b);
}

// A loaded graph may name an entry point or neighbours that are not nodes: a vector-holding ghost is
// measured and found, and an insert links to it without giving it lists.
TEST(HnswGraph, SearchAndInsertThroughGhosts) {
  const VectorStore store = axis_store({{1, 1.0f}, {2, 2.0f}, {3, 3.0f}, {4, 0.5f}});
  HnswGraph graph = HnswGraph::with_m(2);
  graph.set_lists(1, {{2, 3}});
  graph.entry_point = HnswEntryPoint{1, 0};
  EXPECT_EQ(graph.search_knn(Metric::L2, Vec{3, 0}, 2, 10, store), (std::vector<NodeId>{3, 2}));
  graph.insert(Metric::L2, 4, store, 10);
  EXPECT_EQ(graph.lists(4), (HnswLists{{1, 2, 3}}));
  EXPECT_FALSE(graph.contains(2));

  HnswGraph outside;
  outside.set_lists(1, {{}});
  outside.entry_point = HnswEntryPoint{3, 0};
  const auto found = hnsw_search_layer(Metric::L2, outside, Vec{0, 0}, 3, 5, 0, store);
  ASSERT_EQ(found.size(), 1u) << "an entry outside the table is found alone";
  EXPECT_EQ(found[0], (HnswCandidate{3, 9.0f}));
  outside.insert(Metric::L2, 4, store, 10);
  EXPECT_EQ(outside.lists(4), HnswLists{{3}});
  EXPECT_FALSE(outside.contains(3));
}

TEST(HnswSelectNeighbors, HeuristicThenFill) {
  // Base at the origin (L2): a at 1, b near a, c on the other axis.
  VectorStore store;
  store.put(1, {1.0f, 0});  // a, distance 1
  store.put(2, {1.1f, 0});  // b, distance 1.21, but 0.01 from a
  store.put(3, {0, 2.0f});  // c, distance 4, 5 from a
  store.put(4, {0, 2.1f});  // d, distance 4.41, 0.01 from c
  const std::vector<HnswCandidate> candidates = {{1, 1.0f}, {2, 1.21f}, {3, 4.0f}, {4, 4.41f}};
  EXPECT_EQ(hnsw_select_neighbors(Metric::L2, candidates, 4, store), (std::vector<NodeId>{1, 2, 3, 4}))
      << "no more candidates than the cap";
  EXPECT_EQ(hnsw_select_neighbors(Metric::L2, candidates, 2, store), (std::vector<NodeId>{1, 3}));
  // With three slots the set-aside b fills the last one.
  EXPECT_EQ(hnsw_select_neighbors(Metric::L2, candidates, 3, store), (std::vector<NodeId>{1, 3, 2}));
  // A candidate without a vector is dropped altogether.
  const std::vector<HnswCandidate> with_missing = {{1, 1.0f}, {99, 1.1f}, {2, 1.21f}, {3, 4.0f}};
  EXPECT_EQ(hnsw_select_neighbors(Metric::L2, with_missing, 3, store), (std::vector<NodeId>{1, 3, 2}));
}

TEST(HnswGraph, OverfullNeighbourListIsPrunedBySelection) {
  // 40 points around a hub: with m = 2 (m_max0 = 4) the hub's level-0 list must be pruned back.
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(2);
  store.put(1000, {0, 0});
  graph.insert(Metric::L2, 1000, store, 100);
  for (NodeId id = 1; id <= 40; ++id) {
    const float angle = float(id) * 0.157f;
    store.put(id, {std::cos(angle), std::sin(angle)});
    graph.insert(Metric::L2, id, store, 100);
  }
  for (NodeId id : graph.ids()) {
    const HnswLists lists = graph.lists(id);
    EXPECT_LE(lists[0].size(), 4u);
    for (std::size_t level = 1; level < lists.size(); ++level) EXPECT_LE(lists[level].size(), 2u);
  }
}

}  // namespace
}  // namespace varnoke
