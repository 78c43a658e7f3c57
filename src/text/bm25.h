// Bm25Index: the Okapi BM25 ranking of one text field (k1 = 1.2, b = 0.75). Documents are added,
// replaced and removed one at a time, so every write costs only the terms of the documents it
// touches; term statistics (df, N, average length) always describe the live documents, and the
// answers equal those of an index built afresh from them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"
#include "common/safe_hash.h"
#include "text/analyze.h"
#include "text/bm25_blocks.h"
#include "text/term_table.h"

namespace varnoke {

struct Bm25Hit {
  NodeId id;
  double score;
  bool operator==(const Bm25Hit&) const = default;
};

// One decoded posting: the node and how often the term occurs in its text.
struct Bm25Posting {
  NodeId id;
  std::uint32_t tf;
  bool operator==(const Bm25Posting&) const = default;
};

class Bm25Index {
 public:
  explicit Bm25Index(std::string field) : field_(std::move(field)) {}

  const std::string& field() const { return field_; }
  std::uint64_t doc_count() const { return docs_.size(); }
  std::uint64_t total_len() const { return total_len_; }
  bool contains(NodeId id) const { return docs_.contains(id); }

  // Makes room for `documents` documents in all, for a build or a load that knows how many may
  // come; a failed allocation leaves the index whole.
  void reserve(std::size_t documents) { reserve_whole(docs_, documents); }
  // Indexes `text` as the document of `id`, replacing the one it had.
  void put_document(NodeId id, std::string_view text);
  // Forgets the document of `id`; an unknown id changes nothing.
  void remove_document(NodeId id);

  // Every document holding a query term, by score descending, ties by node id ascending. Each
  // distinct query term counts once; no term known to the index gives no hit.
  std::vector<Bm25Hit> score(std::string_view query) const;
  // The same documents and scores, unordered: for callers that only look scores up.
  absl::flat_hash_map<NodeId, double> score_map(std::string_view query) const;
  // The scores score_map gives of the documents among `ids` (the others are absent), each from
  // the document's own terms when there are far fewer ids than postings to read.
  absl::flat_hash_map<NodeId, double> score_map(std::string_view query, std::span<const NodeId> ids) const;
  // The first `k` hits of score(query), found without scoring every document: the postings are
  // read in blocks by id, and blocks whose score bound cannot reach the k-th best are skipped.
  // `options` may narrow the documents that rank and keep the ties at the cut (bm25_blocks.h).
  std::vector<Bm25Hit> top(std::string_view query, std::uint64_t k, const Bm25TopOptions& options = {}) const;

  // The documents as (node id, length) ascending by id, and each term's postings ascending by id,
  // terms ascending bytewise: the form the files store.
  std::vector<std::pair<NodeId, std::uint32_t>> sorted_documents() const;
  std::vector<std::pair<std::string_view, std::vector<Bm25Posting>>> sorted_terms() const;

  // True when every document's term frequencies sum to its length (a loaded index is consistent).
  bool lengths_match_postings() const;

 private:
  struct TermEntry {
    std::uint32_t term;      // index into terms_
    std::uint32_t position;  // index into that term's postings
  };
  struct Document {
    std::uint32_t length = 0;
    std::vector<TermEntry> terms;
  };
  // The postings of term_ids_'s term of the same number.
  struct Term {
    std::vector<Bm25DocPosting> postings;  // unordered; swap-removed
    // The postings ascending by id with their block bounds, for top(): made on first use after a
    // write to the term (calls are serialised by the owning database).
    mutable std::unique_ptr<const Bm25Blocks> blocks;
  };

  friend class Bm25Build;
  friend class Bm25Load;

  std::uint32_t term_slot(std::string_view text, TermTable::Key key);
  // The distinct query terms known to the index with postings, in query order.
  std::vector<const Term*> query_terms(std::string_view query) const;
  double average_length() const { return static_cast<double>(total_len_) / static_cast<double>(docs_.size()); }
  void add_posting(NodeId id, Document& doc, std::uint32_t term, std::uint32_t tf);
  void drop_postings(NodeId id, const Document& doc);

  // One term of a document and its frequency there.
  struct Run {
    std::uint32_t term;
    std::uint32_t tf;
  };
  // Buffers put_document reuses from one document to the next.
  struct Scratch {
    std::string lowered;               // the document's text lower-cased, which its words lie in
    std::vector<WordSpan> words;       // as cut_words leaves them
    std::vector<Run> runs;             // the document's terms in order of first appearance
    std::vector<TermTable::Key> keys;  // of each run's term
    // The document's own table of its distinct words: open addressing by hash, each slot a place
    // in `runs` or kFreeLocal.
    std::vector<std::uint32_t> local;
  };
  static constexpr std::uint32_t kFreeLocal = UINT32_MAX;

  // Numbers the words of `text` as terms and leaves its runs in scratch_.runs; returns its length.
  std::uint32_t count_terms(std::string_view text);
  // Makes `runs` (terms numbered here) the document of `id`, of `length` words, replacing the one
  // it had.
  void place_document(NodeId id, std::uint32_t length, std::span<const Run> runs);

  std::string field_;
  absl::flat_hash_map<NodeId, Document> docs_;
  TermTable term_ids_;
  std::vector<Term> terms_;
  std::uint64_t total_len_ = 0;
  Scratch scratch_;
};

// The BM25 weight of one posting: idf × tf × (k1 + 1) / (tf + k1 × (1 − b + b × dl / avgdl)),
// evaluated in a fixed order so that a reference computation can match it bit for bit. Inline: the
// top-k walks weigh every posting they read.
inline double bm25_term_score(double idf, double tf, double dl, double avgdl) {
  double a = tf * 2.2;
  double d = dl * 0.75;
  d = d / avgdl;
  d = d + 0.25;
  d = d * 1.2;
  a = a * idf;
  d = d + tf;
  return a / d;
}
// ln((N − df + 0.5) / (df + 0.5) + 1), never below 0.
double bm25_idf(double n, double df);

}  // namespace varnoke
