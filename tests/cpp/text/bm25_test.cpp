/*
 * Checks a BM25 text index against scores recomputed from plain word lists, and checks its saved
 * form down to single bytes. Documents are held as lists of words: join turns them into text for
 * the index, while reference_scores counts the words directly, so the two sides share no scoring
 * code. The file tests encode indexes into one bin image plus a postings string per field, then
 * decode them through a callback that supplies the postings by field name. Random tests use fixed
 * seeds, so a failure repeats with the same draws.
 */
#include "text/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "text/bm25_file.h"
#include "text/bm25_load.h"

namespace varnoke {
namespace {

using Docs = std::map<NodeId, std::vector<std::string>>;

// Each word is followed by a space, the last one too. An empty list gives an empty string, which
// is how documents without words reach the index.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w + " ";
  return out;
}

// Documents go in by ascending node id, because Docs is an ordered map, whatever order the caller
// listed them in.
Bm25Index build(const Docs& docs) {
  Bm25Index index("body");
  for (const auto& [id, words] : docs) index.put_document(id, join(words));
  return index;
}

// Textbook BM25 with k1 = 1.2 and b = 0.75, written independently of the index.
std::map<NodeId, double> reference_scores(const Docs& docs, const std::vector<std::string>& query) {
  // One pass over the documents per distinct query term adds that term's share to each document
  // holding it. A document that matches nothing gets no entry, so the size of the result is also
  // the expected number of hits.
  double total = 0;
  for (const auto& [id, words] : docs) total += static_cast<double>(words.size());
  const double n = static_cast<double>(docs.size());
  // With no documents this is 0 / 0, and with only wordless ones it is 0. Neither value is used,
  // because the loops below skip a term with df 0 and a document with tf 0.
  const double avgdl = total / n;
  std::map<NodeId, double> out;
  std::vector<std::string> seen;
  for (const std::string& term : query) {
    if (std::find(seen.begin(), seen.end(), term) != seen.end()) continue;
    seen.push_back(term);
    double df = 0;
    for (const auto& [id, words] : docs) df += std::count(words.begin(), words.end(), term) > 0 ? 1 : 0;
    if (df == 0) continue;
    // The 1 added inside the logarithm keeps idf above zero even for a term in every document:
    // with n = 2 and df = 2 it is ln(0.5 / 2.5 + 1) = 0.182.
    const double idf = std::max(0.0, std::log((n - df + 0.5) / (df + 0.5) + 1.0));
    for (const auto& [id, words] : docs) {
      const double tf = static_cast<double>(std::count(words.begin(), words.end(), term));
      if (tf == 0) continue;
      const double dl = static_cast<double>(words.size());
      // 2.2 is k1 + 1. For tf 2, length 3 and average length 2.5 the divisor is 2 + 1.2 * 1.15 =
      // 3.38, so the share is 4.4 / 3.38 = 1.302 times idf; with idf 0.182 that gives 0.237.
      out[id] += idf * tf * 2.2 / (tf + 1.2 * (1 - 0.75 + 0.75 * dl / avgdl));
    }
  }
  return out;
}

// The ASSERT lines leave only this helper when they fail; the calling test carries on with its
// next step.
void expect_matches_reference(const Bm25Index& index, const Docs& docs, const std::vector<std::string>& query) {
  const std::map<NodeId, double> expected = reference_scores(docs, query);
  const std::vector<Bm25Hit> hits = index.score(join(query));
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    ASSERT_TRUE(expected.contains(hits[i].id));
    EXPECT_NEAR(hits[i].score, expected.at(hits[i].id), 1e-9);
    // The order is strict: higher score first, and between exactly equal scores the lower node id.
    if (i > 0) {
      EXPECT_TRUE(hits[i - 1].score > hits[i].score ||
                  (hits[i - 1].score == hits[i].score && hits[i - 1].id < hits[i].id));
    }
  }
}

TEST(Bm25, WorkedExample) {
  const Docs docs = {{1, {"apple", "banana"}}, {2, {"apple", "apple", "cherry"}}};
  const Bm25Index index = build(docs);
  const std::vector<Bm25Hit> apple = index.score("apple");
  ASSERT_EQ(apple.size(), 2u);
  EXPECT_EQ(apple[0].id, 2u);
  EXPECT_NEAR(apple[0].score, 0.237, 5e-4);
  EXPECT_NEAR(apple[1].score, 0.199, 5e-4);
  // Only document 1 has banana, so idf is ln(1.5 / 1.5 + 1) = 0.693; its length 2 gives 2.2 / 2.02
  // = 1.089, and the product is 0.755.
  EXPECT_NEAR(index.score("banana")[0].score, 0.755, 5e-4);
  const std::vector<Bm25Hit> mixed = index.score("banana apple apple");
  // Document 1 adds its banana and apple shares and overtakes document 2, which led on apple
  // alone.
  EXPECT_NEAR(mixed[0].score, 0.953, 5e-4);
  EXPECT_NEAR(mixed[1].score, 0.237, 5e-4);
  // A repeated query word counts once.
  EXPECT_EQ(index.score("apple apple"), index.score("apple"));
  EXPECT_TRUE(index.score("an of").empty());
  EXPECT_TRUE(index.score("durian").empty());
  EXPECT_TRUE(Bm25Index("body").score("apple").empty());
}

TEST(Bm25, EqualScoresComeOutByNodeId) {
  const Docs docs = {{9, {"same", "words"}}, {3, {"same", "words"}}, {7, {"same", "words"}}, {5, {"other"}}};
  // The three matching documents have equal length and frequency, so their scores are identical
  // and only the id can order them. With n = 4 and df = 3, idf is ln(1.5 / 3.5 + 1) = 0.357;
  // without the added 1 the logarithm would be negative.
  const std::vector<Bm25Hit> hits = build(docs).score("same");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, 3u);
  EXPECT_EQ(hits[1].id, 7u);
  EXPECT_EQ(hits[2].id, 9u);
  EXPECT_GT(hits[0].score, 0.0);  // a term in nearly every document keeps a positive idf
}

// Random puts, re-puts and removals: the index always answers like the reference over the live
// documents, and like an index built afresh from them, bit for bit.
TEST(Bm25, IncrementalUpkeepMatchesReferenceAndFreshBuild) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "kappa"};
  std::mt19937_64 rng(20261214);
  Docs docs;
  Bm25Index index("body");
  for (int step = 0; step < 400; ++step) {
    // Forty ids over 400 steps make replacements frequent, and removals also hit ids that are not
    // present, which must change nothing.
    const NodeId id = rng() % 40 + 1;
    if (rng() % 4 == 0) {
      docs.erase(id);
      index.remove_document(id);
    } else {
      std::vector<std::string> text;
      // Zero words is a valid draw. Such a document can never score, but it still counts in n and
      // lowers the average length.
      const std::size_t length = rng() % 6;
      for (std::size_t i = 0; i < length; ++i) text.push_back(words[rng() % words.size()]);
      docs[id] = text;
      index.put_document(id, join(text));
    }
    if (step % 25 != 0 || docs.empty()) continue;
    const std::vector<std::string> query = {words[rng() % words.size()], words[rng() % words.size()]};
    expect_matches_reference(index, docs, query);
    // There is no tolerance here, so the scores may not depend on the history of writes, not even
    // in the last bit of a floating-point sum.
    EXPECT_EQ(index.score(join(query)), build(docs).score(join(query)));
    EXPECT_EQ(index.doc_count(), docs.size());
  }
}

TEST(Bm25, ReplacedOrRemovedDocumentStopsMatching) {
  Bm25Index index("body");
  index.put_document(1, "apple banana");
  index.put_document(2, "apple");
  // A put on an existing id must first take out its old words. Document 1 shrinks from two words
  // to one, which is why total_len ends at 1 once document 2 is gone.
  index.put_document(1, "cherry");
  EXPECT_TRUE(index.score("banana").empty());
  index.remove_document(2);
  EXPECT_TRUE(index.score("apple").empty());
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_len(), 1u);
  // Removing an id that is already gone leaves the counts as they were.
  index.remove_document(2);
  EXPECT_EQ(index.doc_count(), 1u);
}

// Built with push_back so that zero bytes are kept; values above 127, such as 0x80, keep their bit
// pattern.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Bm25File, SmallFixtureByteExact) {
  Bm25Index index("body");
  // Node 2 goes in first and one word is capitalised, yet the expected bytes have node 1 first and
  // a single lower-case apple.
  index.put_document(2, "apple apple");
  index.put_document(1, "Apple banana");
  const Bm25Index* list[] = {&index};
  const Bm25Files files = encode_bm25_files(list);
  // A list is a four-byte little-endian count followed by pairs of id gap and frequency, each gap
  // taken from the previous id. Apple therefore fills 8 bytes and banana 6.
  const std::string postings = bytes({2, 0, 0, 0, 1, 1, 1, 2,  // apple: two postings, (1, tf 1), (1 + 1, tf 2)
                                      1, 0, 0, 0, 1, 1});      // banana at offset 8: (1, tf 1)
  ASSERT_EQ(files.postings.size(), 1u);
  EXPECT_EQ(files.postings[0].first, "body");
  EXPECT_EQ(files.postings[0].second, postings);
  // Names carry a two-byte length in front. A term entry ends with the eight-byte offset and
  // four-byte size of its postings list: 0 and 8 for apple, 8 and 6 for banana.
  const std::string bin = "VRBM2501" + bytes({1, 0, 0, 0, 4, 0}) + "body" +
                          bytes({2, 0, 0, 0, 0, 0, 0, 0,              // doc_count
                                 4, 0, 0, 0, 0, 0, 0, 0,              // total_len
                                 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,  // m and the lengths
                                 2, 0, 0, 0,                          // k
                                 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // node 1 -> document 0
                                 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // node 2 -> document 1
                                 2, 0, 0, 0, 5, 0}) +
                          "apple" + bytes({0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 6, 0}) + "banana" +
                          bytes({8, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0});
  EXPECT_EQ(files.bin, bin);
}

TEST(Bm25File, RoundTripAndDamage) {
  Bm25Index body("body");
  Bm25Index title("title");
  for (NodeId id = 1; id <= 30; ++id) {
    // Ids 977 apart make the gaps too large for one seven-bit byte, so multi-byte gaps are covered
    // as well.
    body.put_document(id * 977, "word" + std::to_string(id % 7) + " common text number" + std::to_string(id % 3));
    if (id % 2 == 0) title.put_document(id, "title of " + std::to_string(id * 1000));
  }
  // Title is passed first, but body comes out first, both in files.postings and in the loaded
  // vector; the indexes used below rely on that.
  const Bm25Index* list[] = {&title, &body};
  const Bm25Files files = encode_bm25_files(list);
  auto postings_of = [&](std::string_view field) -> std::optional<std::string> {
    for (const auto& [name, data] : files.postings) {
      if (name == field) return data;
    }
    return std::nullopt;
  };
  const auto loaded = decode_bm25_files(files.bin, postings_of);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].score("common word3 number1"), body.score("common word3 number1"));
  EXPECT_EQ((*loaded)[1].score("title 4000"), title.score("title 4000"));

  // Every truncation, a foreign magic and a missing postings file are refused.
  for (std::size_t n = 0; n < files.bin.size(); ++n) {
    EXPECT_FALSE(decode_bm25_files(files.bin.substr(0, n), postings_of).has_value()) << n;
  }
  std::string foreign = files.bin;
  foreign[0] = 'X';
  EXPECT_FALSE(decode_bm25_files(foreign, postings_of).has_value());
  // One field without postings fails the whole load.
  EXPECT_FALSE(decode_bm25_files(files.bin, [](std::string_view) { return std::optional<std::string>(); }));

  // A postings file left by other documents does not pass for this bm25.bin.
  Bm25Index other("body");
  // The node ids are the same as in body, so ids alone cannot reveal the mix-up; the words differ,
  // and there are three per document, not four.
  for (NodeId id = 1; id <= 30; ++id) other.put_document(id * 977, "word" + std::to_string(id % 5) + " common text");
  const Bm25Index* other_list[] = {&title, &other};
  const Bm25Files stale = encode_bm25_files(other_list);
  auto stale_postings = [&](std::string_view field) -> std::optional<std::string> {
    // Title still gets its own postings, so a refusal can only come from body.
    return field == "body" ? stale.postings[0].second : files.postings[1].second;
  };
  EXPECT_FALSE(decode_bm25_files(files.bin, stale_postings).has_value());
  // Single flipped bytes in the postings never crash the loader.
  for (std::size_t i = 0; i < files.postings[0].second.size(); ++i) {
    std::string flipped = files.postings[0].second;
    // The XOR changes every byte but leaves its top bit alone, so gaps keep their byte count while
    // values move: 1 becomes 0x5B, or 91. The result is discarded because only a normal return is
    // required.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    auto flipped_of = [&](std::string_view field) -> std::optional<std::string> {
      return field == "body" ? flipped : files.postings[1].second;
    };
    (void)decode_bm25_files(files.bin, flipped_of);
  }
}

// A loaded index answers and takes writes as the one it was saved from: large ids (10-byte
// deltas), documents without words, repeated words; then replacements, removals and new documents
// applied to both.
TEST(Bm25File, LoadedIndexTakesWritesAsTheOriginal) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = {"apple", "banana", "cherry", "date", "elder", "fig", "grape"};
  auto text = [&] {
    std::string out;
    for (std::uint64_t n = rng() % 9; n > 0; --n) out += words[rng() % words.size()] + " ";
    return out;
  };
  Bm25Index original("body");
  std::vector<NodeId> ids;
  for (int i = 0; i < 300; ++i) {
    // Every third id is a random 64-bit number, the others are small. A full 64-bit gap needs ten
    // bytes at seven bits each.
    ids.push_back(i % 3 == 0 ? rng() : static_cast<NodeId>(i));
    original.put_document(ids.back(), text());
  }
  const Bm25Index* list[] = {&original};
  const Bm25Files files = encode_bm25_files(list);
  auto loaded = decode_bm25_files(files.bin, [&](std::string_view) { return std::optional(files.postings[0].second); });
  ASSERT_TRUE(loaded.has_value());
  // This refers to an element inside loaded, which must stay alive and keep its size until the
  // test ends.
  Bm25Index& copy = (*loaded)[0];
  auto expect_same = [&] {
    EXPECT_EQ(copy.doc_count(), original.doc_count());
    EXPECT_EQ(copy.total_len(), original.total_len());
    EXPECT_EQ(copy.sorted_documents(), original.sorted_documents());
    EXPECT_EQ(copy.sorted_terms(), original.sorted_terms());
    EXPECT_TRUE(copy.lengths_match_postings());
    for (const char* query : {"apple", "banana cherry", "fig grape apple", "nothing"}) {
      EXPECT_EQ(copy.score(query), original.score(query)) << query;
      EXPECT_EQ(copy.top(query, 5), original.top(query, 5)) << query;
      EXPECT_EQ(copy.score_map(query, std::span(ids).first(4)), original.score_map(query, std::span(ids).first(4)));
    }
  };
  expect_same();
  for (int i = 0; i < 200; ++i) {
    // One draw in four is a new random id; the rest reuse known ids, some of them already removed.
    const NodeId id = rng() % 4 == 0 ? rng() : ids[rng() % ids.size()];
    if (rng() % 3 == 0) {
      copy.remove_document(id);
      original.remove_document(id);
    } else {
      // Drawn once and given to both, since a second call to text() would advance rng and produce
      // different words.
      const std::string t = text();
      copy.put_document(id, t);
      original.put_document(id, t);
    }
  }
  expect_same();
}

// Parts that do not belong together are refused: each case's parts are refused at some step (the
// whole load is then dropped).
TEST(Bm25File, LoadRefusesPartsThatDisagree) {
  struct Case {
    const char* name;
    std::vector<std::pair<NodeId, std::uint32_t>> documents;  // announced: their number
    std::vector<std::pair<std::string, std::vector<Bm25Posting>>> terms;
    bool loads;
  };
  // In the row that loads, documents arrive as 5 then 3, so only postings must ascend. Document 5
  // has length 2, one from a and one from b, and a term with an empty list is accepted.
  const std::vector<Case> cases = {
      {"consistent", {{5, 2}, {3, 1}}, {{"a", {{3, 1}, {5, 1}}}, {"b", {{5, 1}}}, {"none", {}}}, true},
      {"a repeated document", {{5, 1}, {5, 1}}, {{"a", {{5, 1}}}}, false},
      {"a posting of no document", {{5, 1}}, {{"a", {{6, 1}}}}, false},
      {"postings out of order", {{3, 1}, {5, 1}}, {{"a", {{5, 1}, {3, 1}}}}, false},
      {"a document twice in a list", {{5, 2}}, {{"a", {{5, 1}, {5, 1}}}}, false},
      {"a repeated term", {{3, 1}, {5, 1}}, {{"a", {{3, 1}}}, {"a", {{5, 1}}}}, false},
      {"frequencies short of a length", {{3, 2}}, {{"a", {{3, 1}}}}, false},
      {"frequencies past a length", {{3, 1}}, {{"a", {{3, 2}}}}, false},
  };
  for (const Case& c : cases) {
    Bm25Load load("body", c.documents.size());
    bool ok = true;
    // After the first refusal the && stops further calls, and finish is then skipped.
    for (const auto& [id, length] : c.documents) ok = ok && load.add_document(id, length);
    for (const auto& [term, postings] : c.terms) ok = ok && load.add_term(term, postings);
    std::optional<Bm25Index> index = ok ? std::move(load).finish() : std::nullopt;
    EXPECT_EQ(index.has_value(), c.loads) << c.name;
  }
  // One wordless document agrees with having no terms, so only the announced number 2 is wrong.
  Bm25Load short_of_documents("body", 2);
  ASSERT_TRUE(short_of_documents.add_document(1, 0));
  EXPECT_FALSE(std::move(short_of_documents).finish().has_value());
}

TEST(Bm25File, ListsDecodeStrictly) {
  // One vector serves all calls, so the comparisons also show that a successful decode replaces
  // its earlier contents.
  std::vector<Bm25Posting> list;
  EXPECT_FALSE(decode_posting_list(bytes({1, 0, 0}), 0, 3, list));
  EXPECT_FALSE(decode_posting_list(bytes({1, 0, 0, 0, 5}), 0, 5, list));  // ends after a delta
  EXPECT_FALSE(decode_posting_list(bytes({1, 0, 0, 0, 5, 1}), 2, 6, list));
  // Nine 0x80 bytes carry 63 zero bits, so the 1 in the tenth byte lands on bit 63 and the id is
  // 2^63, with frequency 3.
  ASSERT_TRUE(decode_posting_list(bytes({1, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1, 3}), 0,
                                  15, list));
  EXPECT_EQ(list, (std::vector<Bm25Posting>{{1ull << 63, 3}}));
  // The same values with more bytes after them (read eight at a time), and a tenth byte refused.
  ASSERT_TRUE(decode_posting_list(
      bytes({2, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1, 3, 0xFF, 0x01, 1}), 0, 18, list));
  // The second gap, 0xFF 0x01, is 127 + 128 = 255 and is added to the first id.
  EXPECT_EQ(list, (std::vector<Bm25Posting>{{1ull << 63, 3}, {(1ull << 63) + 255, 1}}));
  // The tenth byte is now 0x81, whose top bit asks for an eleventh byte, more than a 64-bit value
  // can need.
  EXPECT_FALSE(decode_posting_list(
      bytes({2, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 3, 0xFF, 0x01, 1}), 0, 18, list));
}

}  // namespace
}  // namespace varnoke
