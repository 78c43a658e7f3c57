// Evaluating score expressions for one node at a time. BM25 scores and vector values are computed by
// the executor once per query, for the (field, query) pairs and (metric, field, query) vector terms collected here,
// and looked up per node; the search score goes through ScoreIndexes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "common/json_value.h"
#include "plan/score_expr.h"

namespace varnoke {

// Hash and equality over pairs whose second member is text, accepting views for lookups so that they
// allocate nothing. `First` is the view type of the first member.
template <class First>
struct TextPairHash {
  using is_transparent = void;
  template <class P>
  std::size_t operator()(const P& p) const {
    return absl::Hash<std::pair<First, std::string_view>>{}({First(p.first), std::string_view(p.second)});
  }
};
struct TextPairEq {
  using is_transparent = void;
  template <class L, class R>
  bool operator()(const L& l, const R& r) const {
    return l.first == r.first && std::string_view(l.second) == std::string_view(r.second);
  }
};

// (field, query) pairs of the BM25 terms.
using Bm25Key = std::pair<std::string, std::string>;
using Bm25PairSet = absl::flat_hash_set<Bm25Key, TextPairHash<std::string_view>, TextPairEq>;
// (field, query) → node id → BM25 score; nodes the index does not score are absent.
using Bm25ScoreMap = absl::flat_hash_map<Bm25Key, absl::flat_hash_map<std::uint64_t, double>,
                                         TextPairHash<std::string_view>, TextPairEq>;

// A vector term: metric code (0 cosine, 1 L2, 2 dot, 3 L1), field and query vector. Terms on one
// field with different queries are told apart; queries compare bit for bit.
struct VectorKey {
  std::uint8_t metric = 0;
  std::string field;
  std::vector<float> query;
};
// A borrowed form of VectorKey, for lookups that allocate nothing.
struct VectorKeyView {
  std::uint8_t metric = 0;
  std::string_view field;
  std::span<const float> query;
  VectorKeyView(std::uint8_t m, std::string_view f, std::span<const float> q) : metric(m), field(f), query(q) {}
  VectorKeyView(const VectorKey& k) : metric(k.metric), field(k.field), query(k.query) {}
};
struct VectorKeyHash {
  using is_transparent = void;
  std::size_t operator()(VectorKeyView k) const;
};
struct VectorKeyEq {
  using is_transparent = void;
  bool operator()(VectorKeyView a, VectorKeyView b) const;
};
using VectorTermSet = absl::flat_hash_set<VectorKey, VectorKeyHash, VectorKeyEq>;
// Term → node id → the value against the term's query vector (cosine similarity, squared Euclidean
// distance, dot product, L1 distance).
using VectorScoreMap =
    absl::flat_hash_map<VectorKey, absl::flat_hash_map<std::uint64_t, float>, VectorKeyHash, VectorKeyEq>;

// What score evaluation needs of the database's indexes.
class ScoreIndexes {
 public:
  virtual ~ScoreIndexes() = default;
  // The search score of `node` for `query` from the search index that holds the node; 0 when none does.
  virtual double search_score(std::string_view query, std::uint64_t node) const = 0;
};

// Never fails. Field reads a top-level numeric member (else 0); Bm25 and Bm25Norm read their maps (0
// when absent), the vector terms theirs (NaN for a node without a vector); StDistance measures from the named geometry
// member to the point (the largest finite float when there is none); Div by zero gives 0 without evaluating the
// dividend. Trees nested deeper than kMaxPlanDepth evaluate to 0 below that depth.
double eval_score_expr(const ScoreExpr& expr, std::uint64_t node, const json::Value& payload,
                       const ScoreIndexes& indexes, const Bm25ScoreMap& bm25, const VectorScoreMap& vectors);

// The StDistance term alone, given the payload's member the term names (nullptr when it has
// none), as eval_score_expr measures it.
double st_distance_score(const json::Value* geometry, const ScoreExpr::StDistance& e);

// Adds the (field, query) pair of every Bm25 and Bm25Norm term.
void collect_bm25_refs(const ScoreExpr& expr, Bm25PairSet& pairs);
// Adds the field of every Bm25 and Bm25Norm term not among `fields` yet (views into `expr`).
void collect_bm25_fields(const ScoreExpr& expr, std::vector<std::string_view>& fields);
// Adds the (metric code, field, query) key of every vector term.
void collect_vector_refs(const ScoreExpr& expr, VectorTermSet& terms);

}  // namespace varnoke
