#include "text/bm25_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "text/bm25.h"

namespace varnoke {
namespace {

std::vector<Bm25Hit> first(std::vector<Bm25Hit> hits, std::uint64_t k) {
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Words drawn with skewed frequencies, so that some terms fill many blocks and others few.
std::string random_text(std::mt19937_64& rng, const std::vector<std::string>& words, std::size_t max_length) {
  std::string text;
  const std::size_t length = rng() % (max_length + 1);
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t rank = static_cast<std::size_t>(words.size() * std::pow((rng() % 1000) / 1000.0, 3));
    text += words[rank] + " ";
  }
  return text;
}

std::vector<std::string> vocabulary(std::size_t count) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back("w" + std::to_string(i));
  return words;
}

// The top k found through the blocks equals the first k of scoring every document, bit for bit
// and in the same order, on random corpora (sparse ids, duplicate texts for ties, empty texts),
// random queries (repeated and unknown words) and after writes that leave built blocks stale.
TEST(Bm25TopK, EqualsFirstKOfFullScoring) {
  std::mt19937_64 rng(20261214);
  for (int corpus = 0; corpus < 12; ++corpus) {
    const std::vector<std::string> words = vocabulary(5 + rng() % 200);
    const std::size_t max_length = 1 + rng() % 40;
    Bm25Index index("body");
    std::vector<NodeId> ids;
    const std::size_t count = 1 + rng() % 3000;
    std::string previous;
    for (std::size_t i = 0; i < count; ++i) {
      const NodeId id = rng() % 1'000'000 + 1;
      // Every fifth document repeats the one before: equal scores that only the id orders.
      if (rng() % 5 != 0 || previous.empty()) previous = random_text(rng, words, max_length);
      index.put_document(id, previous);
      ids.push_back(id);
    }
    for (int round = 0; round < 30; ++round) {
      std::string query = random_text(rng, words, 5) + (rng() % 4 == 0 ? "unknownword " : "");
      if (rng() % 3 == 0) query += query;
      for (std::uint64_t k : {1u, 3u, 10u, 100u, 5000u}) {
        ASSERT_EQ(index.top(query, k), first(index.score(query), k))
            << "corpus " << corpus << " query " << query << " k " << k;
      }
      for (int write = 0; write < 20; ++write) {
        const NodeId id = ids[rng() % ids.size()];
        if (rng() % 3 == 0) {
          index.remove_document(id);
        } else {
          index.put_document(id, random_text(rng, words, max_length));
        }
      }
    }
  }
}

// With a test of each document and the ties at the cut kept, the top k holds exactly the accepted
// documents scoring at least the k-th accepted score, in score order; the scores of chosen
// documents alone equal those of the whole map.
TEST(Bm25TopK, AcceptedDocumentsAndTiesAtTheCut) {
  std::mt19937_64 rng(20261215);
  for (int corpus = 0; corpus < 8; ++corpus) {
    const std::vector<std::string> words = vocabulary(5 + rng() % 60);
    const std::size_t max_length = 1 + rng() % 12;
    Bm25Index index("body");
    std::vector<NodeId> ids;
    for (std::size_t i = 0, count = 1 + rng() % 2000; i < count; ++i) {
      ids.push_back(rng() % 100'000 + 1);
      index.put_document(ids.back(), random_text(rng, words, max_length));
    }
    const std::uint64_t modulus = 1 + rng() % 4;
    const auto accepted = [&](NodeId id) { return id % modulus == 0; };
    const absl::FunctionRef<bool(NodeId)> accept = accepted;
    for (int round = 0; round < 20; ++round) {
      const std::string query = random_text(rng, words, 4);
      std::vector<Bm25Hit> all = index.score(query);
      std::erase_if(all, [&](const Bm25Hit& hit) { return !accepted(hit.id); });
      for (std::uint64_t k : {1u, 2u, 10u, 300u}) {
        std::vector<Bm25Hit> want = first(all, k);
        while (want.size() < all.size() && all[want.size()].score == want.back().score)
          want.push_back(all[want.size()]);
        Bm25TopOptions options;
        options.accept = &accept;
        options.keep_ties = true;
        ASSERT_EQ(index.top(query, k, options), want) << "corpus " << corpus << " query " << query << " k " << k;
      }
      std::vector<NodeId> chosen;
      for (int i = 0; i < 5; ++i) chosen.push_back(ids[rng() % ids.size()]);
      chosen.push_back(999'999'999);  // no such document
      // Documents outside `chosen` may come too (when reading the postings is the cheaper way).
      const auto whole = index.score_map(query);
      const auto got = index.score_map(query, chosen);
      for (NodeId id : chosen) {
        const auto want = whole.find(id);
        const auto at = got.find(id);
        ASSERT_EQ(at != got.end(), want != whole.end()) << query;
        if (at != got.end()) EXPECT_EQ(at->second, want->second) << query;
      }
    }
  }
}

TEST(Bm25TopK, EdgeCases) {
  Bm25Index index("body");
  EXPECT_TRUE(index.top("apple", 10).empty());
  index.put_document(4, "apple apple");
  index.put_document(2, "apple banana");
  index.put_document(9, "");
  EXPECT_TRUE(index.top("apple", 0).empty());
  EXPECT_TRUE(index.top("durian", 10).empty());
  EXPECT_TRUE(index.top("", 10).empty());
  EXPECT_EQ(index.top("banana apple", UINT64_MAX), index.score("banana apple"));
  index.remove_document(2);
  EXPECT_EQ(index.top("banana apple", 10), index.score("banana apple"));
}

TEST(Bm25Blocks, SortsAndBoundsEachBlock) {
  std::vector<Bm25DocPosting> postings;
  for (NodeId id = 200; id > 0; --id)
    postings.push_back(
        Bm25DocPosting{id * 3, static_cast<std::uint32_t>(id % 7 + 1), static_cast<std::uint32_t>(id % 11 + 5)});
  const Bm25Blocks blocks(postings);
  ASSERT_EQ(blocks.postings().size(), 200u);
  ASSERT_EQ(blocks.blocks().size(), 4u);
  for (std::size_t b = 0; b < blocks.blocks().size(); ++b) {
    const auto span = blocks.postings().subspan(
        b * Bm25Blocks::kBlockSize, std::min<std::size_t>(Bm25Blocks::kBlockSize, 200 - b * Bm25Blocks::kBlockSize));
    std::uint32_t max_tf = 0, min_length = UINT32_MAX;
    for (std::size_t i = 0; i < span.size(); ++i) {
      if (i > 0) EXPECT_LT(span[i - 1].id, span[i].id);
      max_tf = std::max(max_tf, span[i].tf);
      min_length = std::min(min_length, span[i].length);
    }
    EXPECT_EQ(blocks.blocks()[b].last, span.back().id);
    EXPECT_EQ(blocks.blocks()[b].max_tf, max_tf);
    EXPECT_EQ(blocks.blocks()[b].min_length, min_length);
  }
}

}  // namespace
}  // namespace varnoke
