#include "text/bm25_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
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

// Queries of several words over postings many blocks long, where the walk passes over windows of
// blocks, weighs documents by some terms first and stops driving on terms whose bounds fall behind:
// the hits equal the first k of scoring every document, plain and with a test of each document and
// the ties at the cut kept. Ids follow one another or span the whole 64-bit range; a vocabulary of few words with
// uneven frequencies gives long postings of many equal scores; removals and re-puts run between queries.
TEST(Bm25TopK, ManyWordsOverLongPostingsEqualExhaustiveScoring) {
  std::mt19937_64 rng(20261216);
  const std::vector<std::string> words = vocabulary(14);
  // Word i is drawn with weight 1 / (i + 1)^2: w0 in most documents, w13 in few.
  const auto draw = [&] {
    std::string text;
    for (std::size_t i = 0, length = rng() % 24; i < length; ++i) {
      std::size_t rank = 0;
      while (rank + 1 < words.size() && rng() % (rank + 2) != 0) ++rank;
      text += words[rank] + " ";
    }
    return text;
  };
  std::string filler;  // forty words no query holds
  for (int i = 0; i < 40; ++i) filler += "filler ";
  for (int corpus = 0; corpus < 3; ++corpus) {
    Bm25Index index("body");
    std::vector<NodeId> ids;
    std::string previous;
    for (std::size_t i = 0, count = 2000 + rng() % 8000; i < count; ++i) {
      // The first corpus numbers its documents one after another, so that blocks end next to each
      // other; the others spread them, some crowding near 0.
      ids.push_back(corpus == 0 ? i + 1 : rng() >> (rng() % 3 == 0 ? 40 : 0));
      if (rng() % 4 != 0 || previous.empty()) previous = draw();
      // There, stretches of long documents (low scores, windows passed over) alternate with short
      // ones whose first document often ranks.
      index.put_document(ids.back(), corpus == 0 && i / 50 % 2 == 1 ? previous + filler : previous);
    }
    const std::uint64_t modulus = 2 + rng() % 3;
    const auto accepted = [&](NodeId id) { return id % modulus != 0; };
    const absl::FunctionRef<bool(NodeId)> accept = accepted;
    for (int round = 0; round < 12; ++round) {
      std::string query;
      for (std::size_t i = 0, n = 2 + rng() % 5; i < n; ++i) query += words[rng() % words.size()] + " ";
      if (rng() % 3 == 0) query += "absent " + query;  // an unknown word, and every word twice
      const std::vector<Bm25Hit> all = index.score(query);
      std::vector<Bm25Hit> kept = all;
      std::erase_if(kept, [&](const Bm25Hit& hit) { return !accepted(hit.id); });
      for (std::uint64_t k : {1u, 10u, 64u, 65u, 700u}) {
        ASSERT_EQ(index.top(query, k), first(all, k)) << "corpus " << corpus << " query " << query << " k " << k;
        std::vector<Bm25Hit> want = first(kept, k);
        while (want.size() < kept.size() && kept[want.size()].score == want.back().score)
          want.push_back(kept[want.size()]);
        Bm25TopOptions options;
        options.accept = &accept;
        options.keep_ties = true;
        ASSERT_EQ(index.top(query, k, options), want) << "corpus " << corpus << " query " << query << " k " << k;
      }
      for (int write = 0; write < 200; ++write) {
        const NodeId id = ids[rng() % ids.size()];
        if (rng() % 2 == 0) {
          index.remove_document(id);
        } else {
          index.put_document(id, draw());
        }
      }
    }
  }
}

// Every document scored and sorted: the reference for bm25_top_k over hand-made postings.
std::vector<Bm25Hit> exhaustive(const std::vector<std::vector<Bm25DocPosting>>& terms, const std::vector<double>& idfs,
                                double avgdl) {
  std::map<NodeId, double> scores;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const Bm25DocPosting& p : terms[t]) scores[p.id] += bm25_term_score(idfs[t], p.tf, p.length, avgdl);
  }
  std::vector<Bm25Hit> hits;
  for (const auto& [id, score] : scores) hits.push_back(Bm25Hit{id, score});
  std::stable_sort(hits.begin(), hits.end(), [](const Bm25Hit& a, const Bm25Hit& b) { return a.score > b.score; });
  return hits;
}

// Windows passed over whole end right before documents that rank: blocks of long documents
// (bounds that cannot rank) alternate with blocks of short ones, and the best document of each
// short stretch is its first, or its last, the next to a window's end. Terms in every document, in
// every other one, and in stretches of their own.
TEST(Bm25TopK, WindowsPassedOverEndNextToTheDocumentsThatRank) {
  const std::size_t block = Bm25Blocks::kBlockSize;
  for (std::size_t best_at : {std::size_t{0}, block - 1}) {
    for (std::size_t every : {1u, 2u, 3u}) {
      std::vector<std::vector<Bm25DocPosting>> terms(3);
      for (std::size_t i = 0; i < 16 * block; ++i) {
        const bool long_stretch = i / block % 2 == 0;
        const std::uint32_t length = long_stretch ? 500 : 10 + static_cast<std::uint32_t>(i % 7);
        // Each short stretch's chosen document outranks all before it.
        const std::uint32_t tf = !long_stretch && i % block == best_at ? 2 + static_cast<std::uint32_t>(i / block) : 1;
        const NodeId id = 1000 + i;
        terms[0].push_back(Bm25DocPosting{id, tf, length});
        if (i % every == 0) terms[1].push_back(Bm25DocPosting{id, tf, length});
        if (i / (3 * block) % 2 == 1) terms[2].push_back(Bm25DocPosting{id, 1, length});
      }
      const std::vector<double> idfs = {0.4, 1.3, 2.1};
      const double avgdl = 200.0;
      std::vector<Bm25Blocks> blocks;
      blocks.reserve(terms.size());
      for (const auto& postings : terms) blocks.emplace_back(postings);
      std::vector<Bm25TopTerm> query;
      for (std::size_t t = 0; t < terms.size(); ++t) query.push_back(Bm25TopTerm{&blocks[t], idfs[t]});
      const std::vector<Bm25Hit> want = exhaustive(terms, idfs, avgdl);
      for (std::uint64_t k : {1u, 2u, 5u, 9u}) {
        ASSERT_EQ(bm25_top_k(query, avgdl, k), first(want, k))
            << "best at " << best_at << " every " << every << " k " << k;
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
