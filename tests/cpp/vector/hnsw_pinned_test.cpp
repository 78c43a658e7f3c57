// Pins the exact outcome of a fixed HNSW workload: which neighbours every node keeps, the entry point,
// the ids and distance bits the searches return and the neighbour selection. The graph code is tuned
// for speed; none of that may change a single chosen neighbour or distance bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "storage/vector_file.h"
#include "vector/distance.h"
#include "vector/hnsw.h"

namespace varnoke {
namespace {

using Vec = std::vector<float>;

struct Hash {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      value ^= (v >> (8 * i)) & 0xff;
      value *= 0x100000001b3ull;
    }
  }
};

// Uniform values in [-1, 1) from the generator's raw bits, identical on every platform.
Vec random_vector(std::mt19937& rng, std::size_t dim) {
  Vec v(dim);
  for (float& x : v) x = float(rng() >> 8) * 0x1.0p-23f - 1.0f;
  return v;
}

NodeId id_of(std::size_t i) { return (i * 0x9E3779B97F4A7C15ull) ^ (i << 7); }

constexpr std::size_t kCount = 700;
constexpr std::size_t kDim = 45;  // four-chunk run, one single chunk and a tail of five

// The stored vectors, with exact duplicates (equal distances), a zero vector and non-finite values.
std::vector<Vec> workload_vectors() {
  std::mt19937 rng(2024);
  std::vector<Vec> vectors;
  for (std::size_t i = 0; i < kCount; ++i) vectors.push_back(random_vector(rng, kDim));
  for (std::size_t i = 50; i < kCount; i += 50) vectors[i] = vectors[i - 37];
  vectors[10].assign(kDim, 0.0f);
  vectors[20][3] = std::numeric_limits<float>::quiet_NaN();
  vectors[30][40] = std::numeric_limits<float>::infinity();
  return vectors;
}

struct Fingerprint {
  std::uint64_t graph;
  std::uint64_t search;
  bool operator==(const Fingerprint&) const = default;
};

std::uint64_t graph_hash(const HnswGraph& graph) {
  std::vector<NodeId> ids = graph.ids();
  std::sort(ids.begin(), ids.end());
  Hash h;
  for (NodeId id : ids) {
    h.add(id);
    for (const auto& list : graph.lists(id)) {
      h.add(list.size());
      for (NodeId n : list) h.add(n);
    }
  }
  h.add(graph.entry_point ? graph.entry_point->id : 0);
  h.add(graph.entry_point ? graph.entry_point->level : 0);
  return h.value;
}

// Inserts the workload, gives some nodes new vectors, removes others (never the entry point, whose
// successor among equals follows the map's order) and drops some vectors from the store only.
Fingerprint run_workload(Metric metric) {
  const std::vector<Vec> vectors = workload_vectors();
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(6);
  for (std::size_t i = 0; i < kCount; ++i) {
    store.put(id_of(i), vectors[i]);
    graph.insert(metric, id_of(i), store, 48);
  }
  std::mt19937 rng(7);
  for (std::size_t i = 3; i < kCount; i += 23) {
    store.put(id_of(i), random_vector(rng, kDim));
    graph.insert(metric, id_of(i), store, 48);
  }
  for (std::size_t i = 5; i < kCount; i += 29) {
    if (id_of(i) == graph.entry_point->id) continue;
    graph.remove_node(id_of(i));
    if (i % 2 == 0) store.erase(id_of(i));
  }
  for (std::size_t i = 11; i < kCount; i += 41) {
    if (id_of(i) != graph.entry_point->id) store.erase(id_of(i));
  }

  Hash search;
  for (std::size_t q = 0; q < 60; ++q) {
    const Vec query = random_vector(rng, q < 40 ? kDim : q < 50 ? 30 : 60);
    for (std::uint64_t ef : {std::uint64_t{12}, hnsw_search_breadth(std::nullopt, 10)}) {
      for (NodeId id : graph.search_knn(metric, query, 10, ef, store)) search.add(id);
    }
    const std::vector<HnswCandidate> found =
        hnsw_search_layer(metric, graph, query, graph.entry_point->id, 20, 0, store);
    for (const HnswCandidate& c : found) {
      search.add(c.id);
      search.add(std::bit_cast<std::uint32_t>(c.distance));
    }
    for (NodeId id : hnsw_select_neighbors(metric, found, 5, store)) search.add(id);
  }
  return {graph_hash(graph), search.value};
}

// Inserts interleaved with changes the graph is not told about: vectors given anew, dropped from the
// store only, nodes removed, and the store moved to a new object halfway. Low-dimensional data makes
// the selection discard often.
Fingerprint run_interleaved_workload(Metric metric) {
  constexpr std::size_t count = 1500, dim = 12;
  std::mt19937 rng(99);
  auto store = std::make_unique<VectorStore>();
  HnswGraph graph = HnswGraph::with_m(5);
  for (std::size_t i = 0; i < count; ++i) {
    store->put(id_of(i), random_vector(rng, dim));
    graph.insert(metric, id_of(i), *store, 40);
    if (i % 97 == 96) {
      store->put(id_of(i / 2), random_vector(rng, dim));
      graph.insert(metric, id_of(i / 2), *store, 40);
    }
    if (i % 131 == 130 && id_of(i / 3) != graph.entry_point->id) store->erase(id_of(i / 3));
    if (i % 173 == 172 && id_of(i / 5) != graph.entry_point->id) {
      graph.remove_node(id_of(i / 5));
      store->erase(id_of(i / 5));
    }
    if (i % 211 == 210) store->put(id_of(i / 7), random_vector(rng, dim));
    if (i == count / 2) store = std::make_unique<VectorStore>(std::move(*store));
  }
  Hash search;
  for (std::size_t q = 0; q < 40; ++q) {
    const Vec query = random_vector(rng, dim);
    for (NodeId id : graph.search_knn(metric, query, 10, 30, *store)) search.add(id);
  }
  return {graph_hash(graph), search.value};
}

// Searches on the common lengths 64 and 128 (and 16): half the vectors of coarse values that make
// many distances tie exactly, half of fine ones whose sums round, with exact duplicates, and queries
// that repeat stored vectors; the ids and their order for several k and breadths, and the distance
// bits of a level-0 search.
std::uint64_t run_search_workload(Metric metric) {
  Hash search;
  for (std::size_t dim : {std::size_t{16}, std::size_t{64}, std::size_t{128}}) {
    std::mt19937 rng(static_cast<unsigned>(dim));
    auto coarse_vector = [&] {
      Vec v(dim);
      for (float& x : v) x = float(int(rng() % 9) - 4) * 0.25f;
      return v;
    };
    std::vector<Vec> vectors;
    for (std::size_t i = 0; i < 900; ++i) {
      vectors.push_back(i % 7 == 6 ? vectors[i - 5] : i % 2 == 0 ? coarse_vector() : random_vector(rng, dim));
    }
    VectorStore store;
    HnswGraph graph = HnswGraph::with_m(8);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      store.put(id_of(i), vectors[i]);
      graph.insert(metric, id_of(i), store, 40);
    }
    for (std::size_t q = 0; q < 30; ++q) {
      const Vec query = q % 3 == 0 ? vectors[q * 29] : q % 3 == 1 ? coarse_vector() : random_vector(rng, dim);
      for (std::uint64_t k : {1, 10, 32}) {
        for (std::uint64_t ef : {k, std::uint64_t{24}, std::uint64_t{100}}) {
          const std::vector<NodeId> ids = graph.search_knn(metric, query, k, ef, store);
          search.add(ids.size());
          for (NodeId id : ids) search.add(id);
        }
      }
      for (const HnswCandidate& c : hnsw_search_layer(metric, graph, query, graph.entry_point->id, 24, 0, store)) {
        search.add(c.id);
        search.add(std::bit_cast<std::uint32_t>(c.distance));
      }
    }
  }
  return search.value;
}

struct PinnedCase {
  Metric metric;
  bool portable;
  Fingerprint expected;
  Fingerprint interleaved;
  std::uint64_t searches;
};

void PrintTo(const PinnedCase& c, std::ostream* os) {
  *os << metric_name(c.metric) << (c.portable ? " portable" : " kernels");
}

// Under L2, Dot and L1 the workload's NaN vector (node 20) gives NaN distances, which the searches
// rank as the farthest: the fingerprints of those workloads are the ones of that rule.
const PinnedCase kPinned[] = {
    {Metric::Cosine,
     false,
     {0x853af27bf750d20cull, 0x34b308563bab268ull},
     {0xcad59a6d1fdc8ffull, 0xc6dd19873bd13f42ull},
     0x2b38a098f7f9c308ull},
    {Metric::L2,
     false,
     {0xea1635a2f318bfe0ull, 0xd9519c91b98d8719ull},
     {0xf59bcc3bc6e40060ull, 0x9ed3eff08c043295ull},
     0xa52b5667f901f324ull},
    {Metric::Dot,
     false,
     {0xad7142c7a3d7d5f7ull, 0x8d42ef0abf65e26full},
     {0x1f3cbd46fd64369ull, 0x16d5dae554faf875ull},
     0x7cd7f444572aa3ull},
    {Metric::L1,
     false,
     {0xae129bcf4716bc7eull, 0x10902e7b8699db92ull},
     {0x68e5f8bcbfa7f5feull, 0x9e46ca307d556b6ull},
     0xe946129c5a55d403ull},
    {Metric::Cosine,
     true,
     {0x853af27bf750d20cull, 0x73187e6fb0f967f2ull},
     {0xcad59a6d1fdc8ffull, 0xc6dd19873bd13f42ull},
     0x4920688624b23cd4ull},
    {Metric::L2,
     true,
     {0xea1635a2f318bfe0ull, 0xd2519547e958261dull},
     {0xf59bcc3bc6e40060ull, 0x9ed3eff08c043295ull},
     0xe471fbfbc6eb63c3ull},
    {Metric::Dot,
     true,
     {0xad7142c7a3d7d5f7ull, 0x21b012b80918522full},
     {0x1f3cbd46fd64369ull, 0x16d5dae554faf875ull},
     0x4e8ff202f5d2cb56ull},
    {Metric::L1,
     true,
     {0xae129bcf4716bc7eull, 0x10902e7b8699db92ull},
     {0x68e5f8bcbfa7f5feull, 0x9e46ca307d556b6ull},
     0xe946129c5a55d403ull},
};

class HnswPinned : public ::testing::TestWithParam<PinnedCase> {
 protected:
  void TearDown() override { force_portable_kernels(false); }
};

TEST_P(HnswPinned, WorkloadOutcomeIsUnchanged) {
  const PinnedCase& c = GetParam();
  force_portable_kernels(c.portable);
  if (!c.portable && !use_avx2_fma_kernels()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  const Fingerprint got = run_workload(c.metric);
  EXPECT_EQ(got.graph, c.expected.graph) << std::hex << "graph 0x" << got.graph;
  EXPECT_EQ(got.search, c.expected.search) << std::hex << "search 0x" << got.search;
}

TEST_P(HnswPinned, InterleavedWorkloadOutcomeIsUnchanged) {
  const PinnedCase& c = GetParam();
  force_portable_kernels(c.portable);
  if (!c.portable && !use_avx2_fma_kernels()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  const Fingerprint got = run_interleaved_workload(c.metric);
  EXPECT_EQ(got.graph, c.interleaved.graph) << std::hex << "graph 0x" << got.graph;
  EXPECT_EQ(got.search, c.interleaved.search) << std::hex << "search 0x" << got.search;
}

TEST_P(HnswPinned, SearchAnswersAreUnchanged) {
  const PinnedCase& c = GetParam();
  force_portable_kernels(c.portable);
  if (!c.portable && !use_avx2_fma_kernels()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  const std::uint64_t got = run_search_workload(c.metric);
  EXPECT_EQ(got, c.searches) << std::hex << "searches 0x" << got;
}

INSTANTIATE_TEST_SUITE_P(Workloads, HnswPinned, ::testing::ValuesIn(kPinned), [](const auto& info) {
  return std::string(metric_name(info.param.metric)) + (info.param.portable ? "Portable" : "Kernel");
});

}  // namespace
}  // namespace varnoke
