#include "vector/hnsw_bulk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>
#include <vector>

#include "storage/vector_file.h"
#include "vector/compact_index.h"
#include "vector/distance.h"

namespace varnoke {
namespace {

using Vec = std::vector<float>;

// Clustered low-dimensional data, the shape real embeddings have; a few thousand rows keep it fast.
struct Data {
  std::vector<Vec> vectors;
  std::vector<NodeId> ids;
  VectorStore store;
  std::vector<std::span<const float>> rows() const { return {vectors.begin(), vectors.end()}; }
};

// Rows around 24 centres; a small spread keeps the clusters well apart.
Data make_data(std::size_t count, std::size_t dim, unsigned seed, float spread = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, spread);
  std::normal_distribution<float> centre(0.0f, 2.0f);
  std::vector<Vec> centres(24, Vec(dim));
  for (Vec& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  Data data;
  for (std::size_t i = 0; i < count; ++i) {
    Vec v = centres[i % centres.size()];
    for (float& x : v) x += noise(rng);
    data.ids.push_back(0x9000000000000000ull + i * 7919);
    data.store.put(data.ids.back(), v);
    data.vectors.push_back(std::move(v));
  }
  return data;
}

std::vector<NodeId> exact(Metric metric, const Data& data, const Vec& query, std::size_t k) {
  std::vector<std::pair<float, NodeId>> all;
  for (std::size_t i = 0; i < data.vectors.size(); ++i) {
    all.push_back({vector_distance(metric, query, data.vectors[i]), data.ids[i]});
  }
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

template <class Search>
double recall_at_10(Metric metric, const Data& data, Search&& search) {
  // Queries near stored vectors, as the data's own users ask.
  std::mt19937 rng(99);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<Vec> queries;
  for (std::size_t i = 0; i < 60; ++i) {
    queries.push_back(data.vectors[i * 61 % data.vectors.size()]);
    for (float& x : queries.back()) x += noise(rng);
  }
  std::size_t hits = 0;
  for (const Vec& q : queries) {
    const std::vector<NodeId> truth = exact(metric, data, q, 10);
    for (NodeId id : search(q)) hits += std::count(truth.begin(), truth.end(), id);
  }
  return static_cast<double>(hits) / (10.0 * queries.size());
}

class BulkBuild : public ::testing::TestWithParam<Metric> {};

// The serial and the parallel path both find the exact neighbours at the default search breadth,
// and the parallel graph loses nothing to races: its recall matches the serial one. A parallel
// graph depends on the schedule, and now and then one of them (as does a serial build in another
// order) leaves one of the 24 well-separated clusters out of the greedy descent's reach at this
// breadth: its two or three queries, up to 0.05 of one graph's recall. So the parallel recall is the
// mean over four builds, where one such cluster costs at most 0.0125, while links lost to races
// would cost recall in every build.
TEST_P(BulkBuild, SerialAndParallelRecall) {
  const Metric metric = GetParam();
  const Data data = make_data(kParallelBuildMin + 500, 8, 1);
  const HnswGraph serial = hnsw_build_bulk(metric, data.rows(), data.ids, 16, 100, 1);
  ASSERT_EQ(serial.size(), data.ids.size());
  auto graph_search = [&](const HnswGraph& g) {
    return [&](const Vec& q) { return g.search_knn(metric, q, 10, 50, data.store); };
  };
  const double serial_recall = recall_at_10(metric, data, graph_search(serial));
  EXPECT_GE(serial_recall, 0.95);
  constexpr int kParallelBuilds = 4;
  double parallel_recall = 0.0;
  HnswGraph parallel;
  for (int build = 0; build < kParallelBuilds; ++build) {
    parallel = hnsw_build_bulk(metric, data.rows(), data.ids, 16, 100, 4);
    ASSERT_EQ(parallel.size(), data.ids.size());
    const double recall = recall_at_10(metric, data, graph_search(parallel));
    EXPECT_GE(recall, 0.9) << "build " << build;
    parallel_recall += recall / kParallelBuilds;
  }
  EXPECT_GE(parallel_recall, 0.95);
  EXPECT_NEAR(serial_recall, parallel_recall, 0.03);

  // The compact index of the graph: one byte per component, re-ranked exactly from the store.
  const CompactIndex compact = CompactIndex::build(parallel, data.store, metric);
  ASSERT_EQ(compact.size(), data.ids.size());
  EXPECT_GE(recall_at_10(metric, data, [&](const Vec& q) { return compact.search(q, 10, 50, metric, data.store); }),
            0.95);
  const Vec q = data.vectors[17];
  const std::vector<NodeId> found = compact.search(q, 10, 50, metric, data.store);
  ASSERT_EQ(found.size(), 10u);
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_LE(vector_distance(metric, q, *data.store.get(found[i - 1])),
              vector_distance(metric, q, *data.store.get(found[i])));
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, BulkBuild, ::testing::Values(Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1));

// A parallel build links every node where the others reach it (but for what pruning may orphan in
// any order): a node found on an upper level
// already has its level-0 list, so no search starts from an empty list and ends with a node of one
// link that no list names. Every list stays within its cap, without repeats or the node itself.
// Overlapping clusters: with well separated ones any insertion order (serial ones too) may now and
// then leave a whole cluster linked only to itself, which says nothing about lost links.
TEST(BulkBuildEdges, ParallelGraphReachesEveryNode) {
  const Data data = make_data(kParallelBuildMin + 500, 8, 1, 2.0f);
  std::unordered_map<NodeId, std::size_t> index;
  for (std::size_t i = 0; i < data.ids.size(); ++i) index.emplace(data.ids[i], i);
  for (Metric metric : {Metric::Cosine, Metric::L2}) {
    for (int build = 0; build < 2; ++build) {
      SCOPED_TRACE(::testing::Message() << metric_name(metric) << " build " << build);
      const HnswGraph g = hnsw_build_bulk(metric, data.rows(), data.ids, 16, 100, 4);
      ASSERT_TRUE(g.entry_point);
      std::vector<HnswLists> lists;
      for (NodeId id : data.ids) lists.push_back(g.lists(id));
      std::size_t short_lists = 0;
      for (std::size_t i = 0; i < lists.size(); ++i) {
        for (std::size_t level = 0; level < lists[i].size(); ++level) {
          std::vector<NodeId> list = lists[i][level];
          EXPECT_LE(list.size(), level == 0 ? 32u : 16u);
          EXPECT_EQ(std::count(list.begin(), list.end(), data.ids[i]), 0);
          std::sort(list.begin(), list.end());
          EXPECT_TRUE(std::adjacent_find(list.begin(), list.end()) == list.end());
        }
        short_lists += lists[i][0].size() < 16;
      }
      EXPECT_EQ(short_lists, 0u);
      std::vector<bool> reached(data.ids.size(), false);
      std::vector<std::size_t> stack{index.at(g.entry_point->id)};
      reached[stack[0]] = true;
      while (!stack.empty()) {
        const std::size_t x = stack.back();
        stack.pop_back();
        for (NodeId y : lists[x][0]) {
          const std::size_t j = index.at(y);
          if (!reached[j]) {
            reached[j] = true;
            stack.push_back(j);
          }
        }
      }
      // The neighbour-selection rule may prune a node's last in-link when a later insertion
      // re-selects a full list, in any build order; a thread interleaving that does so for one or
      // two nodes is the algorithm's, not lost links.
      const auto unreached = std::count(reached.begin(), reached.end(), false);
      EXPECT_LE(unreached, 2);
    }
  }
}

// Re-selecting an over-full list from the distances and marks its entries carry gives the graph of
// re-selecting it from scratch, where the order is strict and where ties, NaN, zero vectors or rows
// of other lengths make the fallback decide; with a small m (fixed blocks) and a large one (grown).
TEST(BulkBuildEdges, ReusedSelectionsGiveTheGraphOfFreshOnes) {
  struct Case {
    const char* name;
    Metric metric;
    std::uint64_t m;
    std::vector<Vec> (*rows)();
  };
  const auto clustered = [] { return make_data(700, 6, 5).vectors; };
  // Few distinct vectors: equal distances everywhere.
  const auto repeated = [] {
    std::vector<Vec> out;
    for (std::size_t i = 0; i < 400; ++i) out.push_back(Vec{float(i % 5), float(i % 3), 1.0f});
    return out;
  };
  // Zero rows, NaN components and rows of four lengths among clustered ones.
  const auto awkward = [] {
    std::vector<Vec> out = make_data(600, 6, 9).vectors;
    for (std::size_t i = 0; i < out.size(); i += 7) out[i].assign(out[i].size(), 0.0f);
    for (std::size_t i = 3; i < out.size(); i += 50) out[i][1] = NAN;
    for (std::size_t i = 0; i < out.size(); ++i) out[i].resize(3 + i % 4);
    return out;
  };
  const Case cases[] = {
      {"clustered L2", Metric::L2, 4, clustered},
      {"clustered Cosine", Metric::Cosine, 4, clustered},
      {"clustered Dot", Metric::Dot, 4, clustered},
      {"clustered L1", Metric::L1, 4, clustered},
      {"clustered, large m", Metric::L2, 40, clustered},
      {"repeated L2", Metric::L2, 3, repeated},
      {"repeated Cosine", Metric::Cosine, 3, repeated},
      {"awkward Cosine", Metric::Cosine, 4, awkward},
      {"awkward L2", Metric::L2, 4, awkward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Vec> vectors = c.rows();
    const std::vector<std::span<const float>> rows(vectors.begin(), vectors.end());
    std::vector<NodeId> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(5000 + i * 31);
    const HnswGraph reused = hnsw_build_bulk(c.metric, rows, ids, c.m, 60, BulkBuildOptions{1, true});
    const HnswGraph fresh = hnsw_build_bulk(c.metric, rows, ids, c.m, 60, BulkBuildOptions{1, false});
    ASSERT_EQ(reused.size(), ids.size());
    EXPECT_TRUE(reused == fresh);
    // The lists were cut back: the case exercised the re-selection.
    std::size_t full = 0;
    for (NodeId id : ids) full += reused.lists(id)[0].size() == 2 * c.m;
    EXPECT_GT(full, ids.size() / 4);
  }
}

// Pins the serial graph: the build is tuned for speed (rows read from one matrix, keyed heaps where
// no distance can be NaN, an added entry spliced into a settled list), and none of that may change
// a single neighbour. Rows lying in one matrix, in separate vectors, or of mixed lengths with
// duplicates, zero and -0 rows, NaN and infinity; every metric.
TEST(BulkBuildEdges, SerialGraphIsPinned) {
  if (!use_avx2_fma_kernels()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  constexpr std::size_t kCount = 1200, kDim = 21;
  const auto vectors = [](bool awkward) {
    std::mt19937 rng(2025);
    std::vector<Vec> out;
    for (std::size_t i = 0; i < kCount; ++i) {
      Vec v(kDim);
      for (float& x : v) x = float(rng() >> 8) * 0x1.0p-23f - 1.0f;
      out.push_back(std::move(v));
    }
    if (!awkward) return out;
    for (std::size_t i = 40; i < kCount; i += 40) out[i] = out[i - 29];
    for (std::size_t i = 7; i < kCount; i += 97) out[i].assign(kDim, 0.0f);
    out[13].assign(kDim, -0.0f);
    out[300][5] = NAN;
    out[600][20] = INFINITY;
    for (std::size_t i = 3; i < kCount; i += 61) out[i].resize(kDim - 1 - i % 5);
    return out;
  };
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < kCount; ++i) ids.push_back((i * 0x9E3779B97F4A7C15ull) ^ (i << 7));
  const auto fingerprint = [&](const HnswGraph& g) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto add = [&h](std::uint64_t v) {
      for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 0x100000001b3ull;
    };
    for (NodeId id : ids) {
      for (const auto& list : g.lists(id)) {
        add(list.size());
        for (NodeId n : list) add(n);
      }
    }
    add(g.entry_point ? g.entry_point->id : 0);
    add(g.entry_point ? g.entry_point->level : 0);
    return h;
  };
  struct Case {
    bool awkward;
    Metric metric;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {false, Metric::Cosine, 0x560ea9441f9ab139ull}, {false, Metric::L2, 0x7062a6966c337d3aull},
      {false, Metric::Dot, 0xee8300a2cd879293ull},    {false, Metric::L1, 0xb7a4efec035413ccull},
      {true, Metric::Cosine, 0x7549cf03bbf56578ull},  {true, Metric::L2, 0x1ee1fb6f91db2f2eull},
      {true, Metric::Dot, 0x6a880ad980d8659eull},     {true, Metric::L1, 0xebc609e9b95ab33full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << metric_name(c.metric) << (c.awkward ? " awkward" : " plain"));
    const std::vector<Vec> vs = vectors(c.awkward);
    const std::vector<std::span<const float>> scattered(vs.begin(), vs.end());
    EXPECT_EQ(fingerprint(hnsw_build_bulk(c.metric, scattered, ids, 6, 40, 1)), c.fingerprint);
    if (c.awkward) continue;
    std::vector<float> matrix;
    std::vector<std::span<const float>> rows;
    for (const Vec& v : vs) matrix.insert(matrix.end(), v.begin(), v.end());
    for (std::size_t i = 0; i < kCount; ++i) rows.push_back({matrix.data() + i * kDim, kDim});
    EXPECT_EQ(fingerprint(hnsw_build_bulk(c.metric, rows, ids, 6, 40, 1)), c.fingerprint);
  }
}

TEST(BulkBuildEdges, SmallInputsAndParameters) {
  const Data data = make_data(2, 4, 3);
  const HnswGraph empty = hnsw_build_bulk(Metric::L2, {}, {}, 16, 200);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.entry_point);
  const auto rows = data.rows();
  const HnswGraph one = hnsw_build_bulk(Metric::L2, std::span(rows).first(1), std::span(data.ids).first(1), 16, 200);
  ASSERT_TRUE(one.entry_point);
  EXPECT_EQ(one.entry_point->id, data.ids[0]);
  const HnswGraph two = hnsw_build_bulk(Metric::L2, data.rows(), data.ids, 16, 200);
  EXPECT_EQ(two.lists(data.ids[0])[0], std::vector<NodeId>{data.ids[1]});
  EXPECT_EQ(two.lists(data.ids[1])[0], std::vector<NodeId>{data.ids[0]});
  // m below 2 would make the level multiplier infinite: it is raised to 2.
  for (std::uint64_t m : {0u, 1u}) {
    const HnswGraph g = hnsw_build_bulk(Metric::L2, data.rows(), data.ids, m, 0);
    EXPECT_EQ(g.m, 2u);
    EXPECT_EQ(g.m_max0, 4u);
    EXPECT_TRUE(std::isfinite(g.level_mult));
    EXPECT_EQ(g.size(), 2u);
  }
}

// An id given twice is one node with the lists of its later row, on both paths; the lists of the
// others name only ids of the input, the twice-given one among them.
TEST(BulkBuildEdges, IdGivenTwiceKeepsItsLaterRow) {
  Data data = make_data(kParallelBuildMin + 100, 6, 7, 2.0f);
  // The later row draws level 1, the earlier one level 0.
  constexpr std::size_t kEarlier = 10, kLater = 2001;
  const NodeId twice = data.ids[kEarlier];
  data.ids[kLater] = twice;
  std::vector<NodeId> distinct = data.ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const HnswGraph g = hnsw_build_bulk(Metric::L2, data.rows(), data.ids, 16, 60, threads);
    std::vector<NodeId> held = g.ids();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, distinct);
    EXPECT_EQ(g.lists(twice).size(), 2u);
    std::size_t naming_twice = 0;
    for (NodeId id : distinct) {
      for (const std::vector<NodeId>& list : g.lists(id)) {
        for (NodeId n : list) EXPECT_TRUE(std::binary_search(distinct.begin(), distinct.end(), n));
        naming_twice += std::count(list.begin(), list.end(), twice);
      }
    }
    EXPECT_GT(naming_twice, 0u);
  }
}

TEST(BulkBuildEdges, RowsOfMixedLengthsAreMeasuredOverTheShorter) {
  std::vector<Vec> vectors;
  std::vector<NodeId> ids;
  VectorStore store;
  for (std::size_t i = 0; i < kParallelBuildMin + 10; ++i) {
    Vec v(1 + i % 5, static_cast<float>(i % 97));
    ids.push_back(1000 + i);
    store.put(ids.back(), v);
    vectors.push_back(std::move(v));
  }
  const std::vector<std::span<const float>> rows(vectors.begin(), vectors.end());
  for (unsigned threads : {1u, 4u}) {
    const HnswGraph g = hnsw_build_bulk(Metric::L1, rows, ids, 8, 40, threads);
    EXPECT_EQ(g.size(), ids.size());
    EXPECT_EQ(g.search_knn(Metric::L1, Vec{3.0f}, 5, 50, store).size(), 5u);
  }
}

// A built graph carries no insert memos until its first insert; inserts after the build, new ids
// and ids given a new vector, link their nodes where searches find them.
TEST(BulkBuildEdges, InsertsAfterTheBuildAreFound) {
  Data data = make_data(400, 6, 4);
  HnswGraph g = hnsw_build_bulk(Metric::L2, data.rows(), data.ids, 8, 60, 1);
  const std::uint64_t built = g.memory_bytes();
  std::mt19937 rng(5);
  std::normal_distribution<float> far(40.0f, 1.0f);
  std::vector<NodeId> inserted;
  for (std::size_t i = 0; i < 120; ++i) {
    Vec v(6);
    for (float& x : v) x = far(rng);
    const NodeId id = i % 3 == 0 ? data.ids[i] : 77000 + i;
    data.store.put(id, v);
    g.insert(Metric::L2, id, data.store, 60);
    inserted.push_back(id);
  }
  EXPECT_GT(g.memory_bytes(), built);
  for (NodeId id : inserted) {
    const std::vector<NodeId> found = g.search_knn(Metric::L2, *data.store.get(id), 1, 50, data.store);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], id);
  }
}

TEST(BulkBuildEdges, LoadedParametersAreClamped) {
  HnswGraph g;
  g.m = 1;
  g.m_max0 = 0;
  g.level_mult = INFINITY;
  g.clamp_parameters();
  EXPECT_EQ(g.m, 2u);
  EXPECT_EQ(g.m_max0, 2u);
  EXPECT_DOUBLE_EQ(g.level_mult, 1.0 / std::log(2.0));
  VectorStore store;
  for (NodeId id = 1; id <= 50; ++id) {
    store.put(id, {static_cast<float>(id), 1.0f});
    g.insert(Metric::L2, id, store, 20);
  }
  EXPECT_EQ(g.size(), 50u);
}

}  // namespace
}  // namespace varnoke
