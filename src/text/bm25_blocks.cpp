#include "text/bm25_blocks.h"

#include <algorithm>
#include <limits>

#include "text/bm25.h"

namespace varnoke {

Bm25Blocks::Bm25Blocks(std::vector<Bm25DocPosting> postings) : postings_(std::move(postings)) {
  std::sort(postings_.begin(), postings_.end(),
            [](const Bm25DocPosting& a, const Bm25DocPosting& b) { return a.id < b.id; });
  blocks_.reserve((postings_.size() + kBlockSize - 1) / kBlockSize);
  for (std::size_t start = 0; start < postings_.size(); start += kBlockSize) {
    const std::size_t end = std::min(start + kBlockSize, postings_.size());
    Block block{postings_[end - 1].id, 0, std::numeric_limits<std::uint32_t>::max()};
    for (std::size_t i = start; i < end; ++i) {
      block.max_tf = std::max(block.max_tf, postings_[i].tf);
      block.min_length = std::min(block.min_length, postings_[i].length);
    }
    blocks_.push_back(block);
  }
}

namespace {

constexpr NodeId kNoId = std::numeric_limits<NodeId>::max();

// Bounds add weights computed apart from the exact ones and in another order; this margin covers
// the rounding of both, so that a skipped document could never have ranked.
constexpr double kBoundMargin = 1.0 + 1e-9;

// A walk over one term's postings, ascending by id.
struct Cursor {
  std::span<const Bm25DocPosting> postings;
  std::span<const Bm25Blocks::Block> blocks;
  std::vector<double> bounds;  // per block
  double max_bound = 0.0;
  std::size_t query_index = 0;
  std::size_t pos = 0;
  std::size_t block = 0;

  Cursor(const Bm25TopTerm& term, double avgdl, std::size_t index)
      : postings(term.blocks->postings()), blocks(term.blocks->blocks()), query_index(index) {
    bounds.reserve(blocks.size());
    for (const Bm25Blocks::Block& b : blocks) {
      bounds.push_back(bm25_term_score(term.idf, b.max_tf, b.min_length, avgdl));
      max_bound = std::max(max_bound, bounds.back());
    }
  }

  bool done() const { return pos >= postings.size(); }
  NodeId id() const { return done() ? kNoId : postings[pos].id; }

  // Moves to the first block that may hold `target` or a later id; false when there is none.
  bool seek_block(NodeId target) {
    while (block < blocks.size() && blocks[block].last < target) ++block;
    return block < blocks.size();
  }

  // Moves to the first posting whose id is `target` or later.
  void seek(NodeId target) {
    if (!seek_block(target)) {
      pos = postings.size();
      return;
    }
    pos = std::max(pos, block * Bm25Blocks::kBlockSize);
    while (pos < postings.size() && postings[pos].id < target) ++pos;
  }
};

// The best `k` hits offered so far, and with `keep_ties` every other one whose score equals the
// worst kept score. Ids come in ascending, so a later hit ranks above the worst kept one only with a
// greater score.
class TopHits {
 public:
  TopHits(std::uint64_t k, bool keep_ties) : k_(k), keep_ties_(keep_ties) {}

  bool full() const { return hits_.size() >= k_; }
  double threshold() const { return hits_.front().score; }
  // Whether a bound on scores cannot reach the hits kept.
  bool beaten(double bound) const {
    return keep_ties_ ? bound * kBoundMargin < threshold() : bound * kBoundMargin <= threshold();
  }
  bool would_keep(double score) const { return !full() || score > threshold() || (keep_ties_ && score == threshold()); }

  // `score` must be one would_keep accepts.
  void offer(NodeId id, double score) {
    if (!full()) {
      hits_.push_back(Bm25Hit{id, score});
      std::push_heap(hits_.begin(), hits_.end(), ranks_above);
      return;
    }
    if (score == threshold()) {  // keep_ties alone lets an equal score through
      ties_.push_back(Bm25Hit{id, score});
      return;
    }
    std::pop_heap(hits_.begin(), hits_.end(), ranks_above);
    const Bm25Hit dropped = hits_.back();
    hits_.back() = Bm25Hit{id, score};
    std::push_heap(hits_.begin(), hits_.end(), ranks_above);
    if (!keep_ties_) return;
    if (dropped.score == threshold()) {
      ties_.push_back(dropped);
    } else {
      ties_.clear();
    }
  }

  std::vector<Bm25Hit> sorted() && {
    hits_.insert(hits_.end(), ties_.begin(), ties_.end());
    std::sort(hits_.begin(), hits_.end(), ranks_above);
    return std::move(hits_);
  }

 private:
  // Heap order with the worst hit on top.
  static bool ranks_above(const Bm25Hit& a, const Bm25Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  }

  std::uint64_t k_;
  bool keep_ties_;
  std::vector<Bm25Hit> hits_;
  std::vector<Bm25Hit> ties_;  // all of the worst kept score
};

// The exact score of `id`, weights added in query order. Cursors on `id` stay there.
double exact_score(std::vector<Cursor>& cursors, std::span<const Bm25TopTerm> terms, NodeId id, double avgdl,
                   std::vector<const Bm25DocPosting*>& found) {
  std::fill(found.begin(), found.end(), nullptr);
  for (Cursor& c : cursors) {
    c.seek(id);
    if (c.id() == id) found[c.query_index] = &c.postings[c.pos];
  }
  double score = 0.0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (found[i] != nullptr) score += bm25_term_score(terms[i].idf, found[i]->tf, found[i]->length, avgdl);
  }
  return score;
}

// One term: its postings scored in place, block by block, past the blocks whose bound cannot rank.
// A document's score is its one weight (0 + w is w).
std::vector<Bm25Hit> top_k_of_one(const Bm25TopTerm& term, double avgdl, std::uint64_t k,
                                  const Bm25TopOptions& options) {
  const std::span<const Bm25DocPosting> postings = term.blocks->postings();
  const std::span<const Bm25Blocks::Block> blocks = term.blocks->blocks();
  TopHits top(k, options.keep_ties);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (top.full() && top.beaten(bm25_term_score(term.idf, blocks[b].max_tf, blocks[b].min_length, avgdl))) continue;
    const std::size_t end = std::min(postings.size(), (b + 1) * Bm25Blocks::kBlockSize);
    for (std::size_t i = b * Bm25Blocks::kBlockSize; i < end; ++i) {
      const Bm25DocPosting& p = postings[i];
      const double score = bm25_term_score(term.idf, p.tf, p.length, avgdl);
      if (top.would_keep(score) && (options.accept == nullptr || (*options.accept)(p.id))) top.offer(p.id, score);
    }
  }
  return std::move(top).sorted();
}

}  // namespace

// MaxScore over blocks: terms by bound ascending; the leading terms whose bounds together cannot
// beat the k-th best only score documents that the others bring ("essential" terms drive the walk).
// Before scoring a document, the block bounds of every term around it are summed: when they cannot
// reach the k-th best, the walk jumps past the nearest block end.
std::vector<Bm25Hit> bm25_top_k(std::span<const Bm25TopTerm> terms, double avgdl, std::uint64_t k,
                                const Bm25TopOptions& options) {
  if (k > 0 && terms.size() == 1) return top_k_of_one(terms[0], avgdl, k, options);
  std::vector<Cursor> cursors;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!terms[i].blocks->postings().empty()) cursors.emplace_back(terms[i], avgdl, i);
  }
  std::stable_sort(cursors.begin(), cursors.end(),
                   [](const Cursor& a, const Cursor& b) { return a.max_bound < b.max_bound; });
  std::vector<double> prefix(cursors.size() + 1, 0.0);
  for (std::size_t i = 0; i < cursors.size(); ++i) prefix[i + 1] = prefix[i] + cursors[i].max_bound;
  std::vector<const Bm25DocPosting*> found(terms.size());
  TopHits top(k, options.keep_ties);
  std::size_t first_essential = 0;
  while (k > 0) {
    NodeId id = kNoId;
    for (std::size_t i = first_essential; i < cursors.size(); ++i) id = std::min(id, cursors[i].id());
    if (id == kNoId) break;
    if (top.full()) {
      double bound = 0.0;
      NodeId end = kNoId;
      for (Cursor& c : cursors) {
        if (!c.seek_block(id)) continue;
        bound += c.bounds[c.block];
        end = std::min(end, c.blocks[c.block].last);
      }
      if (top.beaten(bound)) {
        if (end == kNoId) break;
        for (std::size_t i = first_essential; i < cursors.size(); ++i) cursors[i].seek(end + 1);
        continue;
      }
    }
    const double score = exact_score(cursors, terms, id, avgdl, found);
    if (top.would_keep(score) && (options.accept == nullptr || (*options.accept)(id))) top.offer(id, score);
    if (top.full()) {
      while (first_essential < cursors.size() && top.beaten(prefix[first_essential + 1])) {
        ++first_essential;
      }
    }
    for (std::size_t i = first_essential; i < cursors.size(); ++i) {
      if (cursors[i].id() == id) ++cursors[i].pos;
    }
  }
  return std::move(top).sorted();
}

}  // namespace varnoke
