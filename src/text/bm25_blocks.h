// Bm25Blocks: one term's postings ascending by node id, cut into blocks that each keep the largest
// term frequency and the shortest document among their postings. A BM25 weight rises with the
// frequency and falls with the length, so those two bound the weight of any posting in the block:
// a top-k search skips whole blocks whose bound cannot reach the k-th best score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/node_id.h"

namespace varnoke {

struct Bm25Hit;

// A posting with the length of its document, so that scoring it needs no lookup.
struct Bm25DocPosting {
  NodeId id;
  std::uint32_t tf;
  std::uint32_t length;
};

class Bm25Blocks {
 public:
  static constexpr std::size_t kBlockSize = 64;

  struct Block {
    NodeId last;  // the id of the block's last posting
    std::uint32_t max_tf;
    std::uint32_t min_length;
  };

  // `postings` in any order.
  explicit Bm25Blocks(std::vector<Bm25DocPosting> postings);

  std::span<const Bm25DocPosting> postings() const { return postings_; }
  std::span<const Block> blocks() const { return blocks_; }

 private:
  std::vector<Bm25DocPosting> postings_;
  std::vector<Block> blocks_;
};

// One query term for bm25_top_k: its blocks and its idf.
struct Bm25TopTerm {
  const Bm25Blocks* blocks;
  double idf;
};

// What a top-k search ranks besides the scores.
struct Bm25TopOptions {
  // When set, only the documents it accepts rank; it is asked only about a document whose score
  // would enter the hits, so a costly test runs on few documents.
  const absl::FunctionRef<bool(NodeId)>* accept = nullptr;
  // Keep every document whose score equals the k-th hit's as well (the hits may then outnumber k):
  // a caller that orders equal scores its own way needs all of them to cut at k.
  bool keep_ties = false;
};

// The first `k` documents holding any of `terms` by BM25 score descending, ties by node id
// ascending: the same hits, with the same score bits, as scoring every posting and sorting. A
// document's score adds its weights in the order of `terms`.
std::vector<Bm25Hit> bm25_top_k(std::span<const Bm25TopTerm> terms, double avgdl, std::uint64_t k,
                                const Bm25TopOptions& options = {});

}  // namespace varnoke
