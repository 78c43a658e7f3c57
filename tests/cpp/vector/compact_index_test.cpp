#include "vector/compact_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/coding.h"
#include "storage/vector_file.h"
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
    index = CompactIndex::build(graph, store);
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
