#include "vector/compact_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common/coding.h"
#include "storage/vector_file.h"
#include "vector/distance.h"
#include "vector/hnsw_bulk.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;

class CompactIndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> vectors(300, std::vector<float>(6));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      for (float& x : vectors[i]) x = normal(rng);
      ids.push_back(100 + i);
      store.put(ids.back(), vectors[i]);
    }
    const std::vector<std::span<const float>> rows(vectors.begin(), vectors.end());
    graph = hnsw_build_bulk(Metric::L2, rows, ids, 8, 60);
    index = CompactIndex::build(graph, store, Metric::L2);
    bytes = CompactIndexes::encode({{"emb", &index}, {"other", &index}});
    path = (fs::temp_directory_path() / ("vecidx_test_" + std::to_string(::getpid()))).string();
  }
  void TearDown() override { fs::remove(path); }

  void write(const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

  std::vector<NodeId> ids;
  VectorStore store;
  HnswGraph graph;
  CompactIndex index;
  std::string bytes;
  std::string path;
};

TEST_F(CompactIndexFile, LoadsWholeAndAnswersAsBuilt) {
  write(bytes);
  CompactIndexes loaded;
  ASSERT_TRUE(loaded.load(path));
  ASSERT_NE(loaded.find("emb"), nullptr);
  ASSERT_NE(loaded.find("other"), nullptr);
  const std::vector<float> q{0.5f, -1.0f, 0.0f, 2.0f, 0.1f, 0.3f};
  EXPECT_EQ(loaded.find("emb")->search(q, 5, 50, Metric::L2, store), index.search(q, 5, 50, Metric::L2, store));
  EXPECT_TRUE(loaded.find("emb")->search(q, 0, 50, Metric::L2, store).empty());
  // Codes take a quarter of the float vectors' bytes.
  EXPECT_EQ(index.dim(), 6u);
  EXPECT_LT(index.size() * index.dim() * 4, 4 * index.size() * 6 + 1);
  // A removed vector drops its node from the answers.
  const NodeId first = index.search(q, 1, 50, Metric::L2, store).front();
  store.erase(first);
  const std::vector<NodeId> after = index.search(q, 5, 50, Metric::L2, store);
  EXPECT_EQ(std::count(after.begin(), after.end(), first), 0);
}

// Over a small index the narrowest search finds the exact nearest: the search never keeps fewer
// than 8k candidates, whatever the breadth asked for. A query holding a NaN still gets k distinct ids.
TEST_F(CompactIndexFile, NarrowestSearchAnswersAsAnExactScan) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int n = 0; n < 40; ++n) {
    std::vector<float> q(6);
    for (float& x : q) x = normal(rng);
    std::vector<std::pair<float, NodeId>> exact;
    for (NodeId id : ids) exact.emplace_back(vector_distance(Metric::L2, q, *store.get(id)), id);
    std::sort(exact.begin(), exact.end());
    std::vector<NodeId> expected;
    for (std::size_t i = 0; i < 5; ++i) expected.push_back(exact[i].second);
    for (std::uint64_t ef : {1, 5, 40})
      EXPECT_EQ(index.search(q, 5, ef, Metric::L2, store), expected) << n << " " << ef;
  }
  const std::vector<float> with_nan{0.1f, NAN, 0.3f, 0.4f, 0.5f, 0.6f};
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot, Metric::L1}) {
    const std::vector<NodeId> found = index.search(with_nan, 7, 1, metric, store);
    EXPECT_EQ(found.size(), 7u);
    EXPECT_EQ(std::set<NodeId>(found.begin(), found.end()).size(), found.size());
  }
}

// Every cut of the file, and every byte set to 0xff, is refused whole or loads an index whose
// searches stay inside it; nothing crashes and a refused file changes nothing.
TEST_F(CompactIndexFile, DamagedFilesAreRefusedWhole) {
  const std::vector<float> q{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  auto load = [](CompactIndexes& into, std::string data) {
    auto owned = std::make_shared<std::string>(std::move(data));
    return into.load_bytes(owned, *owned);
  };
  for (std::size_t cut = 0; cut < bytes.size(); cut += cut < 64 ? 1 : 37) {
    CompactIndexes loaded;
    EXPECT_FALSE(load(loaded, bytes.substr(0, cut))) << cut;
    EXPECT_TRUE(loaded.empty());
  }
  for (std::size_t at = 0; at < bytes.size(); at += at < 64 ? 1 : 29) {
    std::string damaged = bytes;
    damaged[at] = '\xff';
    CompactIndexes loaded;
    if (!load(loaded, damaged)) continue;
    for (const char* name : {"emb", "other"}) {
      if (const CompactIndex* found = loaded.find(name)) found->search(q, 10, 50, Metric::Cosine, store);
    }
  }
  fs::remove(path);
  CompactIndexes none;
  EXPECT_FALSE(none.load(path));
}

// The lists a blob holds, read by the file's layout: per node its level-0 list and its neighbours on
// every upper level, as node ids.
struct WrittenLists {
  NodeId entry = 0;
  std::vector<NodeId> ids;
  std::map<NodeId, std::vector<NodeId>> level0;
  std::map<NodeId, std::vector<NodeId>> upper;
};

WrittenLists written_lists(std::string_view b) {
  WrittenLists out;
  const std::uint64_t dim = read_u32_at(b, 0);
  const std::uint64_t n = read_u64_at(b, 20);
  const std::uint64_t ids_at = 28 + n * dim;
  const std::uint64_t offsets_at = ids_at + 8 * n;
  const std::uint64_t t_at = offsets_at + 4 * (n + 1);
  for (std::uint64_t i = 0; i < n; ++i) out.ids.push_back(read_u64_at(b, ids_at + 8 * i));
  out.entry = out.ids.at(read_u32_at(b, 12));
  for (std::uint64_t i = 0; i < n; ++i) {
    auto& list = out.level0[out.ids[i]];
    for (std::uint32_t e = read_u32_at(b, offsets_at + 4 * i); e < read_u32_at(b, offsets_at + 4 * (i + 1)); ++e) {
      list.push_back(out.ids.at(read_u32_at(b, t_at + 8 + 4 * std::uint64_t{e})));
    }
  }
  std::uint64_t at = t_at + 8 + 4 * read_u64_at(b, t_at);
  const std::uint32_t records = read_u32_at(b, at);
  at += 4;
  for (std::uint32_t r = 0; r < records; ++r) {
    auto& list = out.upper[out.ids.at(read_u32_at(b, at))];
    const std::uint8_t levels = static_cast<std::uint8_t>(b[at + 4]);
    at += 5;
    for (std::uint8_t l = 0; l < levels; ++l) {
      const std::uint32_t count = read_u32_at(b, at);
      for (std::uint32_t i = 0; i < count; ++i) list.push_back(out.ids.at(read_u32_at(b, at + 4 + 4 * i)));
      at += 4 + 4 * std::uint64_t{count};
    }
  }
  return out;
}

// The nodes reached from the entry over level 0 and the upper lists.
std::set<NodeId> reached_nodes(const WrittenLists& lists) {
  std::set<NodeId> reached{lists.entry};
  std::vector<NodeId> stack{lists.entry};
  while (!stack.empty()) {
    const NodeId node = stack.back();
    stack.pop_back();
    for (const auto* lists_of : {&lists.level0, &lists.upper}) {
      auto it = lists_of->find(node);
      if (it == lists_of->end()) continue;
      for (NodeId n : it->second) {
        if (reached.insert(n).second) stack.push_back(n);
      }
    }
  }
  return reached;
}

// The written level-0 lists are the graph's, cut to a quarter more than m by the heuristic selection
// filled up with the nearest passed over; the upper lists are the graph's own, and every node stays
// reached from the entry.
TEST_F(CompactIndexFile, WritesLeanListsThatReachEveryNode) {
  const WrittenLists written = written_lists(index.blob());
  ASSERT_EQ(written.ids.size(), ids.size());
  EXPECT_EQ(reached_nodes(written).size(), ids.size());
  std::size_t links = 0, graph_links = 0;
  for (NodeId id : ids) {
    const HnswLists lists = graph.lists(id);
    const std::vector<NodeId>& lean = written.level0.at(id);
    links += lean.size();
    graph_links += lists[0].size();
    const std::set<NodeId> full(lists[0].begin(), lists[0].end());
    for (NodeId n : lean) EXPECT_TRUE(full.contains(n));
    EXPECT_EQ(std::set<NodeId>(lean.begin(), lean.end()).size(), lean.size());
    std::vector<NodeId> upper;
    for (std::size_t l = 1; l < lists.size(); ++l) upper.insert(upper.end(), lists[l].begin(), lists[l].end());
    if (auto it = written.upper.find(id); it != written.upper.end()) {
      EXPECT_EQ(it->second, upper);
    } else {
      EXPECT_TRUE(upper.empty());
    }
  }
  EXPECT_LE(links, ids.size() * (graph.m + graph.m / 4));
  EXPECT_LT(links, graph_links);
}

// A cut list that would leave a node unreached keeps its link to it; one whose node is reached
// another way loses it.
TEST(CompactIndexLists, CutKeepsTheLinkThatReachesANode) {
  VectorStore store;
  const std::vector<std::vector<float>> points{{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, -1}};
  for (std::size_t i = 0; i < points.size(); ++i) store.put(i + 1, points[i]);
  const NodeId e = 1, p = 2, q = 3, x = 4, r = 5;
  HnswGraph graph = HnswGraph::with_m(2);
  graph.set_lists(e, {{p, q, x, r}});
  graph.set_lists(p, {{e, r}});
  graph.set_lists(q, {{e}});
  graph.set_lists(x, {{e}});
  graph.set_lists(r, {{p}});
  graph.entry_point = HnswEntryPoint{e, 0};
  const CompactIndex index = CompactIndex::build(graph, store, Metric::L2);
  const WrittenLists written = written_lists(index.blob());
  // p and q are kept; r, reached through p, goes; x, listed by e alone, comes back.
  EXPECT_EQ(written.level0.at(e), (std::vector<NodeId>{p, q, x}));
  EXPECT_EQ(written.level0.at(p), (std::vector<NodeId>{e, r}));
  EXPECT_EQ(reached_nodes(written).size(), points.size());
  const std::vector<float> near_x{2.1f, 0.0f};
  EXPECT_EQ(index.search(near_x, 1, 50, Metric::L2, store), std::vector<NodeId>{x});
}

// The search step by step, on plain lists scanned whole: the descent, the level-0 search with its
// candidate and result order, the stable sort of the results, and the exact re-ranking (ties by id,
// NaN last, as every other nearest-neighbour path of a query orders them).
std::vector<NodeId> reference_search(const CompactIndex& index, std::span<const float> query, std::uint64_t k,
                                     std::uint64_t ef, Metric metric, const VectorStore& store) {
  if (k == 0 || index.size() == 0) return {};
  const CodeQuery q = index.code_query(query, metric);
  auto distance = [&](std::uint32_t node) { return index.code_distance(q, node); };
  const std::uint64_t pool = std::max({ef, k, 8 * k});
  std::uint32_t cur = index.entry();
  float dcur = distance(cur);
  for (std::uint32_t level = index.top_level(); level >= 1; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::uint32_t e : index.neighbors(cur, level)) {
        if (const float d = distance(e); d < dcur) {
          cur = e;
          dcur = d;
          moved = true;
        }
      }
    }
  }
  using Entry = std::pair<float, std::uint32_t>;
  // Candidates: the smallest distance first, then the larger node index. Results: the top is the
  // largest distance, then the larger node index.
  auto next_candidate = [](const Entry& a, const Entry& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  std::vector<Entry> candidates{{dcur, cur}};
  std::vector<Entry> results{{dcur, cur}};
  auto top = [&] { return std::max_element(results.begin(), results.end()); };
  std::set<std::uint32_t> visited{cur};
  while (!candidates.empty()) {
    auto best = std::min_element(candidates.begin(), candidates.end(), next_candidate);
    const Entry c = *best;
    candidates.erase(best);
    if (results.size() >= pool && c.first > top()->first) break;
    for (std::uint32_t e : index.neighbors(c.second, 0)) {
      if (!visited.insert(e).second) continue;
      const float d = distance(e);
      if (results.size() < pool || d < top()->first) {
        candidates.push_back({d, e});
        results.push_back({d, e});
        if (results.size() > pool) results.erase(top());
      }
    }
  }
  std::sort(results.begin(), results.end());
  results.resize(std::min<std::size_t>(results.size(), 8 * k));
  std::vector<std::pair<float, NodeId>> ranked;
  for (const Entry& e : results) {
    const NodeId id = index.id(e.second);
    if (auto v = store.get(id)) ranked.emplace_back(vector_distance(metric, query, *v), id);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first) != std::isnan(b.first)) return !std::isnan(a.first);
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < ranked.size() && i < k; ++i) ids.push_back(ranked[i].second);
  return ids;
}

// A random index written straight in the file's layout, over few distinct code and vector values so
// that distances tie everywhere: repeated and self links, empty lists, records of several upper
// levels (one node's record given twice), ids not in node order, and a few nodes without a vector.
struct RandomIndex {
  std::string blob;
  VectorStore store;
  std::uint32_t dim = 0;
};

RandomIndex random_index(std::uint32_t seed, std::uint32_t n, std::uint32_t dim) {
  std::mt19937 rng(seed);
  auto below = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(rng() % bound); };
  RandomIndex out;
  out.dim = dim;
  const float min = -1.0f, step = 0.5f;
  const std::uint32_t top = below(4);
  put_u32(out.blob, dim);
  put_le(out.blob, min);
  put_le(out.blob, step);
  put_u32(out.blob, below(n));
  put_u32(out.blob, top);
  put_u64(out.blob, n);
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0 && below(4) == 0) {
      rows[i] = rows[below(i)];
    } else {
      for (float& x : rows[i]) x = min + step * static_cast<float>(below(5));
    }
    for (float x : rows[i]) out.blob.push_back(static_cast<char>(std::lround((x - min) / step)));
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const NodeId id = 1000 + ((i * 7919u) % n);
    put_u64(out.blob, id);
    if (below(10) != 0) out.store.put(id, rows[i]);
  }
  std::vector<std::vector<std::uint32_t>> level0(n);
  for (auto& list : level0) {
    list.resize(below(13));
    for (std::uint32_t& e : list) e = below(n);
  }
  std::uint32_t t = 0;
  put_u32(out.blob, 0);
  for (const auto& list : level0) put_u32(out.blob, t += static_cast<std::uint32_t>(list.size()));
  put_u64(out.blob, t);
  for (const auto& list : level0) {
    for (std::uint32_t e : list) put_u32(out.blob, e);
  }
  const std::uint32_t records = 1 + n / 8;
  put_u32(out.blob, records + 1);
  auto put_record = [&](std::uint32_t node) {
    put_u32(out.blob, node);
    const std::uint32_t levels = below(top + 1);
    out.blob.push_back(static_cast<char>(levels));
    for (std::uint32_t l = 0; l < levels; ++l) {
      const std::uint32_t length = below(6);
      put_u32(out.blob, length);
      for (std::uint32_t i = 0; i < length; ++i) put_u32(out.blob, below(n));
    }
  };
  for (std::uint32_t r = 0; r < records; ++r) put_record(below(n));
  put_record(read_u32_at(out.blob, 12));
  return out;
}

// Lists as the file gives them: an empty level-0 list, a level a record lacks, a node without a
// record, and a later record for a node in place of its earlier one.
TEST(CompactIndexLists, NeighboursAsTheBlobGivesThem) {
  std::string blob;
  put_u32(blob, 1);
  put_le(blob, 0.0f);
  put_le(blob, 1.0f);
  put_u32(blob, 1);  // entry
  put_u32(blob, 2);  // top level
  put_u64(blob, 3);
  blob += std::string("\x01\x02\x03", 3);
  for (NodeId id : {10, 11, 12}) put_u64(blob, id);
  for (std::uint32_t offset : {0, 2, 2, 3}) put_u32(blob, offset);
  put_u64(blob, 3);
  for (std::uint32_t e : {1, 2, 0}) put_u32(blob, e);
  put_u32(blob, 2);
  auto put_record = [&](std::uint32_t node, const std::vector<std::vector<std::uint32_t>>& lists) {
    put_u32(blob, node);
    blob.push_back(static_cast<char>(lists.size()));
    for (const auto& list : lists) {
      put_u32(blob, static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t e : list) put_u32(blob, e);
    }
  };
  put_record(1, {{0, 2}, {2}});
  put_record(1, {{2, 0, 2}});
  std::uint64_t end = 0;
  const auto index = CompactIndex::parse(nullptr, blob, 0, end);
  ASSERT_TRUE(index);
  EXPECT_EQ(end, blob.size());
  auto list = [&](std::uint32_t node, std::uint32_t level) {
    std::vector<std::uint32_t> nodes;
    for (std::uint32_t e : index->neighbors(node, level)) nodes.push_back(e);
    return nodes;
  };
  EXPECT_EQ(list(0, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(list(1, 0).empty());
  EXPECT_EQ(list(2, 0), std::vector<std::uint32_t>{0});
  EXPECT_EQ(list(1, 1), (std::vector<std::uint32_t>{2, 0, 2}));
  EXPECT_TRUE(list(1, 2).empty());
  EXPECT_TRUE(list(0, 1).empty());
}

// The search gives the answers of the step-by-step reference, tie for tie, under every metric,
// breadth and k, for queries on and between the stored values.
TEST(CompactIndexSearch, AnswersAsTheStepByStepSearch) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::uint32_t n = 40 + 97 * seed;
    const std::uint32_t dim = seed % 2 == 0 ? 20 : 37;
    RandomIndex random = random_index(seed, n, dim);
    std::uint64_t end = 0;
    const auto index = CompactIndex::parse(nullptr, random.blob, 0, end);
    ASSERT_TRUE(index) << seed;
    std::mt19937 rng(seed);
    for (int query_number = 0; query_number < 6; ++query_number) {
      std::vector<float> query(dim);
      for (float& x : query) x = -1.25f + 0.25f * static_cast<float>(rng() % 13);
      if (query_number == 5) query.resize(dim / 2);
      for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot, Metric::L1}) {
        for (std::uint64_t k : {1, 3, 10, 25}) {
          for (std::uint64_t ef : {1, 16, 50, 300}) {
            EXPECT_EQ(index->search(query, k, ef, metric, random.store),
                      reference_search(*index, query, k, ef, metric, random.store))
                << "seed " << seed << " query " << query_number << " metric " << static_cast<int>(metric) << " k " << k
                << " ef " << ef;
          }
        }
      }
    }
  }
}

TEST(CompactIndexCodes, QuantisationRoundsHalvesAwayFromZero) {
  std::string blob;
  put_u32(blob, 1);
  put_le(blob, 0.0f);
  put_le(blob, 0.5f);
  put_u32(blob, 0);
  put_u32(blob, 0);
  put_u64(blob, 0);
  put_u32(blob, 0);  // offsets[0]
  put_u64(blob, 0);  // t
  put_u32(blob, 0);  // k
  std::uint64_t end = 0;
  const auto index = CompactIndex::parse(nullptr, blob, 0, end);
  ASSERT_TRUE(index);
  EXPECT_EQ(end, blob.size());
  EXPECT_EQ(index->code(1.24f), 2);
  EXPECT_EQ(index->code(1.25f), 3);
  EXPECT_EQ(index->code(-3.0f), 0);
  EXPECT_EQ(index->code(1000.0f), 255);
  EXPECT_EQ(index->code(NAN), 0);
  // A node count whose code bytes overflow is refused, not read.
  std::string huge = blob;
  store_le(huge.data() + 20, std::uint64_t{1} << 62);
  EXPECT_FALSE(CompactIndex::parse(nullptr, huge, 0, end));
}

}  // namespace
}  // namespace varnoke
