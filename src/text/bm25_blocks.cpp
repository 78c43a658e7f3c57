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
  double idf = 0.0;
  std::size_t query_index = 0;
  std::size_t pos = 0;
  std::size_t block = 0;

  Cursor(const Bm25TopTerm& term, double avgdl, std::size_t index)
      : postings(term.blocks->postings()), blocks(term.blocks->blocks()), idf(term.idf), query_index(index) {
    bounds.reserve(blocks.size());
    for (const Bm25Blocks::Block& b : blocks) {
      bounds.push_back(bm25_term_score(term.idf, b.max_tf, b.min_length, avgdl));
      max_bound = std::max(max_bound, bounds.back());
    }
  }

  bool done() const { return pos >= postings.size(); }
  NodeId id() const { return done() ? kNoId : postings[pos].id; }
  // The last id of the block the current posting lies in.
  NodeId block_end() const { return blocks[pos / Bm25Blocks::kBlockSize].last; }
  double block_bound() const { return bounds[pos / Bm25Blocks::kBlockSize]; }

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
    // The block's last id is `target` or later, so the posting lies within the block.
    const auto from = postings.begin() + static_cast<std::ptrdiff_t>(std::max(pos, block * Bm25Blocks::kBlockSize));
    const auto to =
        postings.begin() + static_cast<std::ptrdiff_t>(std::min(postings.size(), (block + 1) * Bm25Blocks::kBlockSize));
    pos = static_cast<std::size_t>(
        std::lower_bound(from, to, target, [](const Bm25DocPosting& p, NodeId id) { return p.id < id; }) -
        postings.begin());
  }

  // The largest bound of the blocks that may hold ids from `from` to `to`.
  double bound_over(NodeId from, NodeId to) {
    if (!seek_block(from)) return 0.0;
    double bound = bounds[block];
    for (std::size_t b = block + 1; b < blocks.size() && blocks[b - 1].last < to; ++b)
      bound = std::max(bound, bounds[b]);
    return bound;
  }
};

// Hits by score descending, ties by id ascending; as a heap order, the worst hit on top. A function
// object, so that the heap's and the sort's calls inline.
struct RanksAbove {
  bool operator()(const Bm25Hit& a, const Bm25Hit& b) const {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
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
      std::push_heap(hits_.begin(), hits_.end(), RanksAbove());
      return;
    }
    if (score == threshold()) {  // keep_ties alone lets an equal score through
      ties_.push_back(Bm25Hit{id, score});
      return;
    }
    std::pop_heap(hits_.begin(), hits_.end(), RanksAbove());
    const Bm25Hit dropped = hits_.back();
    hits_.back() = Bm25Hit{id, score};
    std::push_heap(hits_.begin(), hits_.end(), RanksAbove());
    if (!keep_ties_) return;
    if (dropped.score == threshold()) {
      ties_.push_back(dropped);
    } else {
      ties_.clear();
    }
  }

  std::vector<Bm25Hit> sorted() && {
    hits_.insert(hits_.end(), ties_.begin(), ties_.end());
    std::sort(hits_.begin(), hits_.end(), RanksAbove());
    return std::move(hits_);
  }

 private:
  std::uint64_t k_;
  bool keep_ties_;
  std::vector<Bm25Hit> hits_;
  std::vector<Bm25Hit> ties_;  // all of the worst kept score
};

// The first `k` (at least 1) of `hits` (ascending by id) as TopHits would keep them, sorted: the
// best so far are kept in order, and a hit that cannot pass the last of them costs one comparison.
std::vector<Bm25Hit> first_k(std::vector<Bm25Hit> hits, std::uint64_t k, bool keep_ties) {
  if (hits.size() <= k) {
    std::sort(hits.begin(), hits.end(), RanksAbove());
    return hits;
  }
  std::vector<Bm25Hit> best;
  best.reserve(static_cast<std::size_t>(k) + 1);
  for (const Bm25Hit& hit : hits) {
    if (best.size() == k && !(hit.score > best.back().score)) continue;  // a later id ranks lower
    best.insert(std::upper_bound(best.begin(), best.end(), hit, RanksAbove()), hit);
    if (best.size() > k) best.pop_back();
  }
  if (keep_ties) {
    const Bm25Hit cut = best.back();
    for (const Bm25Hit& hit : hits) {
      if (hit.score == cut.score && hit.id > cut.id) best.push_back(hit);
    }
  }
  return best;
}

// Up to this many postings, a term's top k scores them all and selects, with no bound to test.
constexpr std::size_t kScoreAllMax = 4 * Bm25Blocks::kBlockSize;

// One term: its postings scored in place, block by block, past the blocks whose bound cannot rank.
// A document's score is its one weight (0 + w is w).
std::vector<Bm25Hit> top_k_of_one(const Bm25TopTerm& term, double avgdl, std::uint64_t k,
                                  const Bm25TopOptions& options) {
  const std::span<const Bm25DocPosting> postings = term.blocks->postings();
  const std::span<const Bm25Blocks::Block> blocks = term.blocks->blocks();
  if (options.accept == nullptr && postings.size() <= kScoreAllMax) {
    std::vector<Bm25Hit> hits;
    hits.reserve(postings.size());
    for (const Bm25DocPosting& p : postings)
      hits.push_back(Bm25Hit{p.id, bm25_term_score(term.idf, p.tf, p.length, avgdl)});
    return first_k(std::move(hits), k, options.keep_ties);
  }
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

// MaxScore over windows of blocks: terms by bound ascending; the leading terms whose bounds together
// cannot beat the k-th best ("non-essential") only score documents that the others bring. The walk
// goes window by window, a window ending where the first block of an essential term ends: a window
// whose block bounds cannot reach the k-th best is passed over whole; in the others each document an
// essential term holds is weighed by those terms first, and the non-essential terms are looked up
// only when that partial score and their bounds over the window could still rank.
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
  // Per query term, its weight in the document being scored (0 where the document lacks the term,
  // which adds nothing: the weights are never negative).
  std::vector<double> weights(terms.size(), 0.0);
  TopHits top(k, options.keep_ties);
  std::size_t first_essential = 0;
  const auto weigh = [&](const Cursor& c) {
    const Bm25DocPosting& p = c.postings[c.pos];
    return bm25_term_score(c.idf, p.tf, p.length, avgdl);
  };
  while (k > 0) {
    NodeId low = kNoId;
    NodeId high = kNoId;
    for (std::size_t i = first_essential; i < cursors.size(); ++i) {
      if (cursors[i].done()) continue;
      low = std::min(low, cursors[i].id());
      high = std::min(high, cursors[i].block_end());
    }
    if (low == kNoId) break;
    // The bounds of the non-essential terms over the window.
    const auto rest_bound = [&] {
      double bound = 0.0;
      for (std::size_t i = 0; i < first_essential; ++i) bound += cursors[i].bound_over(low, high);
      return bound;
    };
    double rest = rest_bound();
    if (top.full()) {
      double bound = rest;
      for (std::size_t i = first_essential; i < cursors.size(); ++i) {
        if (!cursors[i].done() && cursors[i].id() <= high) bound += cursors[i].block_bound();
      }
      if (top.beaten(bound)) {
        if (high == kNoId) break;
        for (std::size_t i = first_essential; i < cursors.size(); ++i) cursors[i].seek(high + 1);
        continue;
      }
    }
    for (;;) {
      NodeId id = kNoId;
      for (std::size_t i = first_essential; i < cursors.size(); ++i) id = std::min(id, cursors[i].id());
      if (id > high || id == kNoId) break;
      double partial = 0.0;
      for (std::size_t i = first_essential; i < cursors.size(); ++i) {
        Cursor& c = cursors[i];
        if (c.id() != id) continue;
        const double w = weigh(c);
        weights[c.query_index] = w;
        partial += w;
        ++c.pos;
      }
      if (!top.full() || !top.beaten(partial + rest)) {
        for (std::size_t i = 0; i < first_essential; ++i) {
          Cursor& c = cursors[i];
          c.seek(id);
          if (c.id() == id) weights[c.query_index] = weigh(c);
        }
        double score = 0.0;  // in query order, as the full scoring adds them
        for (const double w : weights) score += w;
        if (top.would_keep(score) && (options.accept == nullptr || (*options.accept)(id))) {
          top.offer(id, score);
          const std::size_t before = first_essential;
          while (top.full() && first_essential < cursors.size() && top.beaten(prefix[first_essential + 1])) {
            ++first_essential;
          }
          if (first_essential != before) rest = rest_bound();
        }
      }
      std::fill(weights.begin(), weights.end(), 0.0);
    }
  }
  return std::move(top).sorted();
}

}  // namespace varnoke
