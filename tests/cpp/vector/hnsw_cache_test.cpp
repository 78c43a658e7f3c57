// The graph caches each node's vector and each level-0 row's distances; these must follow every change
// of the store, including those the graph is never told about.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <utility>
#include <vector>

#include "../storage/temp_dir.h"
#include "storage/vector_file.h"
#include "vector/distance.h"
#include "vector/hnsw.h"

namespace varnoke {
namespace {

using Vec = std::vector<float>;

Vec random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  Vec v(dim);
  for (float& x : v) x = dist(rng);
  return v;
}

TEST(VectorStoreGeneration, ChangesWhenLentVectorsMayGoStale) {
  VectorStore store;
  const std::uint64_t empty = store.lend_generation();
  store.put(1, {1.0f, 2.0f});
  store.put(2, {3.0f, 4.0f});
  EXPECT_EQ(store.lend_generation(), empty) << "a vector under a new id leaves earlier views valid";
  store.put(1, {5.0f, 6.0f});
  const std::uint64_t replaced = store.lend_generation();
  EXPECT_NE(replaced, empty);
  store.erase(2);
  EXPECT_NE(store.lend_generation(), replaced);

  const std::uint64_t before_move = store.lend_generation();
  VectorStore moved(std::move(store));
  EXPECT_EQ(moved.lend_generation(), before_move) << "the vectors moved along, still at their addresses";
  EXPECT_NE(store.lend_generation(), before_move);
  EXPECT_NE(VectorStore().lend_generation(), VectorStore().lend_generation());
}

TEST(VectorStoreGeneration, ContentChangesOnlyWhenAVectorChangesOrGoes) {
  VectorStore store;
  const std::uint64_t empty = store.content_generation();
  store.put(1, {1.0f, 2.0f});
  EXPECT_EQ(store.content_generation(), empty);
  store.put(1, {5.0f, 6.0f});
  const std::uint64_t replaced = store.content_generation();
  EXPECT_NE(replaced, empty);
  store.erase(1);
  EXPECT_NE(store.content_generation(), replaced);
  const std::uint64_t before_move = store.content_generation();
  VectorStore moved(std::move(store));
  EXPECT_EQ(moved.content_generation(), before_move);
  EXPECT_NE(store.content_generation(), before_move);
}

// A file store maps its file afresh as it grows, so views go stale on every write; the values of
// the ids already stored only change when one is written again or erased.
TEST(VectorStoreGeneration, FileStore) {
  testing::TempDir dir;
  VectorStore store = VectorStore::open(dir.path(), "emb", true);
  store.put(1, {1.0f, 2.0f});
  const std::uint64_t first = store.lend_generation();
  const std::uint64_t content = store.content_generation();
  store.put(2, {3.0f, 4.0f});
  EXPECT_NE(store.lend_generation(), first);
  const std::uint64_t second = store.lend_generation();
  store.remap();
  EXPECT_NE(store.lend_generation(), second);
  EXPECT_EQ(store.content_generation(), content);
  store.put(2, {7.0f, 8.0f});
  EXPECT_NE(store.content_generation(), content);
  const std::uint64_t rewritten = store.content_generation();
  store.erase(1);
  EXPECT_NE(store.content_generation(), rewritten);
}

// A small graph on a line: node i at (i, 0). The entry point is searched from, so that every node
// is reachable within the breadth used.
struct LineGraph {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(4);
  explicit LineGraph(Metric metric) {
    for (NodeId i = 0; i < 40; ++i) {
      store.put(i, {float(i), 0.0f});
      graph.insert(metric, i, store, 40);
    }
  }
  std::vector<HnswCandidate> search(const Vec& query, const VectorStore& from) const {
    return hnsw_search_layer(Metric::L2, graph, query, graph.entry_point->id, 40, 0, from);
  }
};

float distance_of(const std::vector<HnswCandidate>& found, NodeId id) {
  for (const HnswCandidate& c : found) {
    if (c.id == id) return c.distance;
  }
  return -1.0f;
}

TEST(HnswVectorCache, SearchSeesVectorsChangedBehindTheGraph) {
  LineGraph line(Metric::L2);
  const Vec query = {7.0f, 0.0f};
  ASSERT_EQ(distance_of(line.search(query, line.store), 7), 0.0f);

  line.store.put(7, {7.0f, 3.0f});  // new vector, the graph not told
  EXPECT_EQ(distance_of(line.search(query, line.store), 7), 9.0f);

  line.store.erase(8);
  EXPECT_EQ(distance_of(line.search(query, line.store), 8), -1.0f) << "a vector gone is skipped";
  line.store.put(8, {8.0f, 1.0f});  // back under an id that had none
  EXPECT_EQ(distance_of(line.search(query, line.store), 8), 2.0f);

  VectorStore other;
  for (NodeId i = 0; i < 40; ++i) other.put(i, {float(i), 2.0f});
  EXPECT_EQ(distance_of(line.search(query, other), 7), 4.0f) << "another store lends its own vectors";
  VectorStore moved(std::move(other));
  EXPECT_EQ(distance_of(line.search(query, moved), 7), 4.0f);
  EXPECT_TRUE(line.search(query, other).empty()) << "the moved-from store lends nothing";
}

// Inserting after vectors changed behind the graph must shrink rows from the current vectors: the
// outcome equals a graph built afresh over the same history with the cache never warm.
// Both store forms: in memory, and file-backed with the file mapped afresh before each insert.
class HnswHiddenChanges : public ::testing::TestWithParam<bool> {};

TEST_P(HnswHiddenChanges, InsertAfterHiddenChangesMatchesColdGraph) {
  const bool file_backed = GetParam();
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    std::mt19937 rng(3);
    std::vector<Vec> first, second;
    for (int i = 0; i < 300; ++i) first.push_back(random_vector(rng, 6));
    for (int i = 0; i < 300; ++i) second.push_back(random_vector(rng, 6));

    testing::TempDir dir;
    VectorStore warm_store = file_backed ? VectorStore::open(dir.path(), "emb", true) : VectorStore();
    HnswGraph warm = HnswGraph::with_m(3);
    auto insert_warm = [&](NodeId i, const Vec& v) {
      warm_store.put(i, v);
      warm_store.remap();
      warm.insert(metric, i, warm_store, 30);
    };
    for (NodeId i = 0; i < 300; ++i) insert_warm(i, first[i]);
    for (NodeId i = 0; i < 300; i += 3) warm_store.put(i, second[i]);  // behind the graph
    for (NodeId i = 300; i < 400; ++i) insert_warm(i, second[i - 300]);

    // The same graph moved through a file-backed round trip of its lists, which drops every cache.
    HnswGraph cold = HnswGraph::with_m(3);
    VectorStore cold_store;
    for (NodeId i = 0; i < 300; ++i) {
      cold_store.put(i, first[i]);
      cold.insert(metric, i, cold_store, 30);
    }
    for (NodeId i = 0; i < 300; i += 3) cold_store.put(i, second[i]);
    HnswGraph reloaded = HnswGraph::with_m(3);
    reloaded.entry_point = cold.entry_point;
    for (NodeId id : cold.ids()) reloaded.set_lists(id, cold.lists(id));
    for (NodeId i = 300; i < 400; ++i) {
      cold_store.put(i, second[i - 300]);
      reloaded.insert(metric, i, cold_store, 30);
    }
    EXPECT_TRUE(warm == reloaded) << metric_name(metric);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HnswHiddenChanges, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "File" : "Memory"); });

TEST(HnswVectorCache, FileBackedStoreInsertAndSearch) {
  testing::TempDir dir;
  VectorStore store = VectorStore::open(dir.path(), "emb", true);
  HnswGraph graph = HnswGraph::with_m(4);
  std::mt19937 rng(11);
  std::vector<Vec> vectors;
  for (NodeId i = 0; i < 200; ++i) {
    vectors.push_back(random_vector(rng, 8));
    store.put(i, vectors.back());
    store.remap();
    graph.insert(Metric::L2, i, store, 40);
  }
  const std::vector<HnswCandidate> found =
      hnsw_search_layer(Metric::L2, graph, vectors[17], graph.entry_point->id, 50, 0, store);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().id, 17u);
  for (const HnswCandidate& c : found) EXPECT_EQ(c.distance, vector_distance(Metric::L2, vectors[17], vectors[c.id]));
}

// Searches measure every node with the vector the store holds now, however the graph's copies of
// them were taken: vectors of another length than most, a graph copied (the copy takes them
// along), vectors changed after the copy, and searches going back and forth between two stores
// (whose vectors of one id differ, in value or in length).
TEST(HnswVectorCache, SearchesMeasureTheStoredVectors) {
  std::mt19937 rng(5);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(4);
  for (NodeId i = 0; i < 300; ++i) {
    store.put(i, random_vector(rng, i % 37 == 5 ? 5 : 8));
    graph.insert(Metric::L2, i, store, 40);
  }
  auto check = [&](const HnswGraph& g, const VectorStore& from, const char* what) {
    for (int q = 0; q < 20; ++q) {
      const Vec query = random_vector(rng, 8);
      const std::vector<NodeId> knn = g.search_knn(Metric::L2, query, 5, 30, from);
      ASSERT_EQ(knn.size(), 5u) << what;
      for (const HnswCandidate& c : hnsw_search_layer(Metric::L2, g, query, g.entry_point->id, 30, 0, from)) {
        EXPECT_EQ(c.distance, vector_distance(Metric::L2, query, *from.get(c.id))) << what << " " << c.id;
      }
    }
  };
  check(graph, store, "warm");
  const HnswGraph copy = graph;
  check(copy, store, "copy");
  for (NodeId i = 0; i < 300; i += 7) store.put(i, random_vector(rng, 8));
  check(graph, store, "changed");
  check(copy, store, "copy changed");
  EXPECT_TRUE(copy == graph);

  VectorStore other;
  for (NodeId i = 0; i < 300; ++i) other.put(i, random_vector(rng, i % 11 == 3 ? 6 : 8));
  for (int round = 0; round < 2; ++round) {
    check(graph, other, "other store");
    check(graph, store, "first store again");
  }
}

// Vectors of one length: once a search has made every row copy fresh, later searches skip the
// per-row check, so each way a copy goes stale must still reach them: a store changed behind the
// graph, a graph copied, rows grown by an insert, another store, and a vector erased.
TEST(HnswVectorCache, EveryCopyFreshStillFollowsTheStore) {
  std::mt19937 rng(9);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(4);
  NodeId next = 0;
  for (; next < 200; ++next) {
    store.put(next, random_vector(rng, 8));
    graph.insert(Metric::L2, next, store, 40);
  }
  auto check = [&](const HnswGraph& g, const VectorStore& from, const char* what) {
    for (int q = 0; q < 30; ++q) {
      const Vec query = random_vector(rng, 8);
      ASSERT_EQ(g.search_knn(Metric::L2, query, 5, 200, from).size(), 5u) << what;
      for (const HnswCandidate& c : hnsw_search_layer(Metric::L2, g, query, g.entry_point->id, 200, 0, from)) {
        ASSERT_EQ(c.distance, vector_distance(Metric::L2, query, *from.get(c.id))) << what << " " << c.id;
      }
    }
  };
  check(graph, store, "warm");
  check(graph, store, "every copy fresh");
  const HnswGraph copy = graph;
  store.put(3, random_vector(rng, 8));
  check(graph, store, "changed behind the graph");
  check(copy, store, "copy after the change");
  for (; next < 260; ++next) {
    store.put(next, random_vector(rng, 8));
    graph.insert(Metric::L2, next, store, 40);
  }
  check(graph, store, "rows grown");
  VectorStore other;
  for (NodeId i = 0; i < next; ++i) other.put(i, random_vector(rng, 8));
  check(graph, other, "another store");
  check(graph, store, "first store again");
  store.erase(17);
  for (int q = 0; q < 30; ++q) {
    const Vec query = random_vector(rng, 8);
    for (const HnswCandidate& c : hnsw_search_layer(Metric::L2, graph, query, graph.entry_point->id, 200, 0, store)) {
      ASSERT_NE(c.id, 17u) << "a vector gone is skipped";
      ASSERT_EQ(c.distance, vector_distance(Metric::L2, query, *store.get(c.id))) << c.id;
    }
  }
}

// Narrow searches each make a few row copies fresh; once half are, the rest are copied at once.
// Every search measures the stored vectors before and after, and after changes behind the graph,
// including a vector of another length and an erased one.
TEST(HnswVectorCache, CopiesCompletedByNarrowSearchesFollowTheStore) {
  std::mt19937 rng(13);
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(4);
  for (NodeId i = 0; i < 600; ++i) {
    store.put(i, random_vector(rng, 8));
    graph.insert(Metric::L2, i, store, 40);
  }
  auto check = [&](const char* what) {
    for (int q = 0; q < 60; ++q) {
      const Vec query = random_vector(rng, 8);
      const std::vector<NodeId> knn = graph.search_knn(Metric::L2, query, 3, 3, store);
      ASSERT_EQ(knn.size(), 3u) << what;
      float last = 0.0f;
      for (NodeId id : knn) {
        const float d = vector_distance(Metric::L2, query, *store.get(id));
        ASSERT_GE(d, last) << what << " " << id;
        last = d;
      }
      for (const HnswCandidate& c : hnsw_search_layer(Metric::L2, graph, query, graph.entry_point->id, 3, 0, store)) {
        ASSERT_EQ(c.distance, vector_distance(Metric::L2, query, *store.get(c.id))) << what << " " << c.id;
      }
    }
  };
  for (int round = 0; round < 4; ++round) check("narrow searches");
  for (NodeId i = 0; i < 600; i += 5) store.put(i, random_vector(rng, 8));
  store.put(1, random_vector(rng, 5));
  for (int round = 0; round < 4; ++round) check("changed behind the graph");
  store.erase(2);
  for (int q = 0; q < 60; ++q) {
    for (NodeId id : graph.search_knn(Metric::L2, random_vector(rng, 8), 3, 3, store)) {
      ASSERT_NE(id, 2u) << "a vector gone is skipped";
    }
  }
}

// A graph given its lists (as a snapshot load or the bulk build gives them) has no vector copies
// at first: its first searches lend from the store, later ones from copies laid out beside the lists.
// Every search answers as the graph it was loaded from, and so does an insert that grows the rows.
TEST(HnswVectorCache, LoadedGraphAnswersAsTheBuiltOne) {
  std::mt19937 rng(9);
  VectorStore store;
  HnswGraph built = HnswGraph::with_m(4);
  for (NodeId i = 0; i < 300; ++i) {
    store.put(i, random_vector(rng, 8));
    built.insert(Metric::L2, i, store, 40);
  }
  HnswGraph loaded = HnswGraph::with_m(4);
  loaded.entry_point = built.entry_point;
  for (NodeId id : built.ids()) loaded.set_lists(id, built.lists(id));
  for (int round = 0; round < 3; ++round) {
    for (int q = 0; q < 10; ++q) {
      const Vec query = random_vector(rng, 8);
      EXPECT_EQ(loaded.search_knn(Metric::L2, query, 10, 30, store), built.search_knn(Metric::L2, query, 10, 30, store))
          << "round " << round;
      const auto layer = [&](const HnswGraph& g) {
        std::vector<std::pair<NodeId, std::uint32_t>> found;
        for (const HnswCandidate& c : hnsw_search_layer(Metric::L2, g, query, g.entry_point->id, 30, 0, store)) {
          found.push_back({c.id, std::bit_cast<std::uint32_t>(c.distance)});
        }
        return found;
      };
      EXPECT_EQ(layer(loaded), layer(built)) << "round " << round;
    }
  }
  for (NodeId i = 300; i < 700; ++i) {
    store.put(i, random_vector(rng, 8));
    built.insert(Metric::L2, i, store, 40);
    loaded.insert(Metric::L2, i, store, 40);
  }
  EXPECT_TRUE(loaded == built);
}

}  // namespace
}  // namespace varnoke
