#include "text/bm25_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text/bm25_file.h"

namespace varnoke {
namespace {

using Doc = std::pair<NodeId, std::string>;

// Documents of Zipf-like words, some ids given twice when `repeats` (the later text wins), some
// texts without a term, and a few non-ASCII words.
std::vector<Doc> random_documents(std::size_t count, std::uint64_t seed, bool repeats = true) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) words.push_back("w" + std::to_string(i * 7919 % 1000) + "x");
  words.push_back("Ärger");
  words.push_back("ΣΟΦΟΣ");
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < count; ++i) {
    const NodeId id = repeats && rng() % 20 == 0 && i > 0 ? docs[rng() % i].first : rng();
    std::string text;
    const std::size_t length = rng() % 12;
    for (std::size_t w = 0; w < length; ++w) {
      const std::size_t r = rng() % words.size();
      text += words[r * r / words.size()] + (rng() % 3 == 0 ? ", " : " ");
    }
    docs.emplace_back(id, std::move(text));
  }
  return docs;
}

Bm25Index built_put_by_put(const std::vector<Doc>& docs) {
  Bm25Index index("body");
  for (const auto& [id, text] : docs) index.put_document(id, text);
  return index;
}

// The documents read in two calls (as the memory nodes and then the file nodes are), the first
// spread over `threads`.
Bm25Index built_at_once(const std::vector<Doc>& docs, std::size_t split, std::size_t threads) {
  Bm25Build build("body");
  auto reader = [&](std::size_t offset) {
    return [&docs, offset](std::size_t first, std::size_t last, Bm25Build::DocumentVisit visit) {
      for (std::size_t i = offset + first; i < offset + last; ++i) visit(docs[i].first, docs[i].second);
    };
  };
  build.add_documents(split, threads, reader(0));
  build.add_documents(docs.size() - split, 1, reader(split));
  return std::move(build).finish();
}

void expect_same_index(const Bm25Index& built, const Bm25Index& expected, const std::vector<Doc>& docs) {
  EXPECT_EQ(built.doc_count(), expected.doc_count());
  EXPECT_EQ(built.total_len(), expected.total_len());
  EXPECT_TRUE(built.lengths_match_postings());
  EXPECT_EQ(built.sorted_documents(), expected.sorted_documents());
  EXPECT_EQ(built.sorted_terms(), expected.sorted_terms());
  const Bm25Index* a[] = {&built};
  const Bm25Index* b[] = {&expected};
  const Bm25Files files = encode_bm25_files(a);
  const Bm25Files expected_files = encode_bm25_files(b);
  EXPECT_EQ(files.bin, expected_files.bin);
  EXPECT_EQ(files.postings, expected_files.postings);
  for (std::size_t q = 0; q < 20; ++q) {
    const std::string query = docs[q * 37 % docs.size()].second;
    EXPECT_EQ(built.score(query), expected.score(query)) << query;
    EXPECT_EQ(built.top(query, 10), expected.top(query, 10)) << query;
  }
}

// Counted beside other work, which ends once the counting threads have read `wait_for` documents;
// the caller's thread then counts a share of what they have left.
Bm25Index built_beside(const std::vector<Doc>& docs, std::size_t threads, std::size_t wait_for) {
  Bm25Build build("body");
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::size_t> read{0};
  std::atomic<std::size_t> read_by_caller{0};
  int ran = 0;
  build.add_documents_beside(
      docs.size(), threads,
      [&](std::size_t first, std::size_t last, Bm25Build::DocumentVisit visit) {
        for (std::size_t i = first; i < last; ++i) visit(docs[i].first, docs[i].second);
        read += last - first;
        if (std::this_thread::get_id() == caller) {
          read_by_caller += last - first;
          return;
        }
        // Once the work beside may have ended, a counting thread waits (for a while at most) until the
        // caller's thread has taken a share, so that it does on a loaded machine too.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read >= wait_for && read_by_caller == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
      },
      [&] {
        while (read < wait_for) std::this_thread::yield();
        ++ran;
      });
  EXPECT_EQ(ran, 1);
  EXPECT_GT(read_by_caller, 0u);
  EXPECT_EQ(read, docs.size());
  return std::move(build).finish();
}

// However many threads count the terms and lay out the postings, and wherever the caller's thread
// takes over a share of the count, the index is the one put_document makes in the same order, file
// bytes and score bits alike, and it takes later writes the same way: with every id new (the
// postings laid out beside the term lists) and with ids given again.
TEST(Bm25Build, EqualsPutByPutForAnyThreadCount) {
  for (const bool repeats : {true, false}) {
    const std::vector<Doc> docs = random_documents(20000, 7, repeats);
    const Bm25Index expected = built_put_by_put(docs);
    for (const std::size_t threads : {1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, repeats " << repeats);
      for (const std::size_t wait_for : {std::size_t{0}, docs.size() / 3}) {
        expect_same_index(built_beside(docs, threads, wait_for), expected, docs);
      }
      Bm25Index built = built_at_once(docs, 19000, threads);
      expect_same_index(built, expected, docs);
      Bm25Index expected_after = built_put_by_put(docs);
      for (std::size_t i = 0; i < 300; ++i) {
        const auto& [id, text] = docs[i * 61 % docs.size()];
        if (i % 3 == 0) {
          built.remove_document(id);
          expected_after.remove_document(id);
        } else {
          built.put_document(id, docs[i].second + " fresh words");
          expected_after.put_document(id, docs[i].second + " fresh words");
        }
      }
      expect_same_index(built, expected_after, docs);
    }
  }
}

// A failure while reading on any thread, or of the work beside the count, reaches the caller once
// every thread has ended; the work beside runs whole either way.
TEST(Bm25Build, FailuresOnAnyThreadReachTheCaller) {
  const std::vector<Doc> docs = random_documents(3 * Bm25Build::kDocumentsPerThread, 11);
  auto failing_at = [&](std::size_t bad, bool memory = false) {
    return [&docs, bad, memory](std::size_t first, std::size_t last, Bm25Build::DocumentVisit visit) {
      for (std::size_t i = first; i < last; ++i) {
        if (i == bad && memory) throw std::bad_alloc();
        if (i == bad) throw std::runtime_error("read " + std::to_string(i));
        visit(docs[i].first, docs[i].second);
      }
    };
  };
  for (const std::size_t bad : {std::size_t{10}, docs.size() - 1}) {
    Bm25Build build("body");
    EXPECT_THROW(build.add_documents(docs.size(), 3, failing_at(bad)), std::runtime_error) << bad;
  }
  Bm25Build build("body");
  bool ran = false;
  EXPECT_THROW(build.add_documents_beside(docs.size(), 2, failing_at(docs.size() - 1), [&] { ran = true; }),
               std::runtime_error);
  EXPECT_TRUE(ran);
  // A count out of memory is told apart: the work beside it has run, and the build is dropped.
  Bm25Build short_of_memory("body");
  ran = false;
  EXPECT_FALSE(short_of_memory.add_documents_beside(docs.size(), 2, failing_at(10, true), [&] { ran = true; }));
  EXPECT_TRUE(ran);
  Bm25Build beside("body");
  EXPECT_THROW(
      beside.add_documents_beside(docs.size(), 2, failing_at(docs.size()), [] { throw std::logic_error("puts"); }),
      std::logic_error);
}

TEST(Bm25Build, NoDocumentsGiveAnEmptyIndex) {
  Bm25Build build("body");
  build.add_documents(0, 4, [](std::size_t, std::size_t, Bm25Build::DocumentVisit) {});
  const Bm25Index index = std::move(build).finish();
  EXPECT_EQ(index.doc_count(), 0u);
  EXPECT_TRUE(index.score("anything").empty());
}

}  // namespace
}  // namespace varnoke
