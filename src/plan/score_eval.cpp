/*
 * Computes a score expression for one node and gathers the index terms such an expression needs.
 * The collect functions go over the tree with walk and record the BM25 and vector keys; once the
 * score maps are filled under those keys, eval_score_expr recurses through eval and looks the node
 * up in them. Collection therefore has to come first, since a term without an entry looks just
 * like a node without a score. Both traversals share the depth limit, and vector keys are hashed
 * and compared by the bytes of their query.
 */
#include "plan/score_eval.h"

#include <cstring>
#include <limits>

#include "common/safe_hash.h"
#include "geo/geodesic.h"
#include "plan/plan_depth.h"

namespace varnoke {

namespace {

// Finite on purpose to the arithmetic above it: kFar - kFar is 0, where infinity minus infinity
// would be NaN. Doubling it still overflows to infinity.
constexpr double kFar = std::numeric_limits<double>::max();

// Holds references to the caller's arguments, so it must not outlive the eval_score_expr call that
// builds it.
struct Context {
  std::uint64_t node;
  const json::Value& payload;
  const ScoreIndexes& indexes;
  const Bm25ScoreMap& bm25;
  const VectorScoreMap& vectors;
};

double bm25_score(const Context& ctx, std::string_view field, std::string_view query) {
  auto per_node = ctx.bm25.find(std::pair<std::string_view, std::string_view>(field, query));
  if (per_node == ctx.bm25.end()) return 0.0;
  auto it = per_node->second.find(ctx.node);
  return it == per_node->second.end() ? 0.0 : it->second;
}

// A node without a vector has no distance: NaN, which the orderings put last and a score column
// shows as null.
double vector_value(const Context& ctx, std::uint8_t metric, std::string_view field, std::span<const float> query) {
  // NaN carries through arithmetic, so one missing vector turns a whole weighted sum into NaN. The
  // exception is a dividend under a zero divisor, which is not evaluated.
  constexpr double kNoVector = std::numeric_limits<double>::quiet_NaN();
  auto per_node = ctx.vectors.find(VectorKeyView(metric, field, query));
  if (per_node == ctx.vectors.end()) return kNoVector;
  auto it = per_node->second.find(ctx.node);
  return it == per_node->second.end() ? kNoVector : static_cast<double>(it->second);
}

double field_number(const json::Value& payload, const std::string& name) {
  const json::Value* v = payload.get(name);
  return v != nullptr && v->is_number() ? v->as_f64() : 0.0;
}

// Both the tree evaluation and st_distance_score end up here, which keeps their results identical.
// A member that yields no distance counts as far away, just like an absent one.
double st_distance_of(const json::Value* geometry, const ScoreExpr::StDistance& e) {
  if (geometry == nullptr) return kFar;
  return parts_distance(geometry_parts(*geometry), e.lat, e.lon).value_or(kFar);
}

double st_distance(const json::Value& payload, const ScoreExpr::StDistance& e) {
  return st_distance_of(payload.get(e.field), e);
}

double eval(const ScoreExpr& expr, const Context& ctx, int depth) {
  if (depth > kMaxPlanDepth) return 0.0;
  struct Visitor {
    const Context& ctx;
    int depth;
    double sub(const Box<ScoreExpr>& e) { return eval(*e, ctx, depth + 1); }
    double operator()(const ScoreExpr::Lit& e) { return e.value; }
    double operator()(const ScoreExpr::Field& e) { return field_number(ctx.payload, e.name); }
    double operator()(const ScoreExpr::Bm25& e) { return bm25_score(ctx, e.field, e.query); }
    double operator()(const ScoreExpr::Bm25Norm& e) {
      double s = bm25_score(ctx, e.field, e.query);
      // For a positive k this squeezes the score between 0 and 1: s = 3 with k = 1 gives 0.75.
      // Returning early for s = 0 also avoids 0 / 0 when k is 0.
      return s <= 0.0 ? 0.0 : s / (e.k + s);
    }
    double operator()(const ScoreExpr::SearchScore& e) { return ctx.indexes.search_score(e.query, ctx.node); }
    // The codes 0 to 3 are part of the lookup key and must agree with those in
    // collect_vector_refs; with a mismatch the lookup misses and the term reads as NaN.
    double operator()(const ScoreExpr::VectorCosine& e) { return vector_value(ctx, 0, e.field, e.query); }
    double operator()(const ScoreExpr::VectorL2& e) { return vector_value(ctx, 1, e.field, e.query); }
    double operator()(const ScoreExpr::VectorDot& e) { return vector_value(ctx, 2, e.field, e.query); }
    double operator()(const ScoreExpr::VectorL1& e) { return vector_value(ctx, 3, e.field, e.query); }
    double operator()(const ScoreExpr::StDistance& e) { return st_distance(ctx.payload, e); }
    double operator()(const ScoreExpr::Add& e) { return sub(e.left) + sub(e.right); }
    double operator()(const ScoreExpr::Sub& e) { return sub(e.left) - sub(e.right); }
    double operator()(const ScoreExpr::Mul& e) { return sub(e.left) * sub(e.right); }
    double operator()(const ScoreExpr::Div& e) {
      // The divisor first: a zero divisor skips the dividend.
      double right = sub(e.right);
      // A NaN divisor, such as a vector term for a node without a vector, is not equal to 0 and
      // passes through to the result.
      if (right == 0.0) return 0.0;
      return sub(e.left) / right;
    }
    double operator()(const ScoreExpr::Neg& e) { return -sub(e.operand); }
  };
  return std::visit(Visitor{ctx, depth}, expr.v);
}

// Calls `f` on every node of the tree, depth first, left operands before right ones.
template <class F>
void walk(const ScoreExpr& expr, F&& f, int depth = 0) {
  // Same cut-off as eval, so terms too deep to be evaluated are not collected either.
  if (depth > kMaxPlanDepth) return;
  f(expr);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // An expression type with operands has to be listed here. Otherwise the walk stops at it,
        // the terms beneath are not collected, and evaluation finds no scores for them.
        if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                      std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          walk(*e.left, f, depth + 1);
          walk(*e.right, f, depth + 1);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          walk(*e.operand, f, depth + 1);
        }
      },
      expr.v);
}

}  // namespace

double st_distance_score(const json::Value* geometry, const ScoreExpr::StDistance& e) {
  return st_distance_of(geometry, e);
}

// Hashes the raw bytes of the floats to agree with the memcmp in VectorKeyEq, so equal keys get
// equal hashes. Stored VectorKeys convert to the view, so they hash the same way as lookups. By
// bytes, 0.0 and -0.0 make different keys.
std::size_t VectorKeyHash::operator()(VectorKeyView k) const {
  const std::string_view bytes(reinterpret_cast<const char*>(k.query.data()), k.query.size_bytes());
  return absl::HashOf(k.metric, k.field, bytes);
}

// The sizes must be compared before memcmp, which reads the byte count of `a` from both queries.
bool VectorKeyEq::operator()(VectorKeyView a, VectorKeyView b) const {
  // Bitwise: an empty query may have no data pointer, and NaN components must match themselves.
  return a.metric == b.metric && a.field == b.field && a.query.size() == b.query.size() &&
         (a.query.empty() || std::memcmp(a.query.data(), b.query.data(), a.query.size_bytes()) == 0);
}

double eval_score_expr(const ScoreExpr& expr, std::uint64_t node, const json::Value& payload,
                       const ScoreIndexes& indexes, const Bm25ScoreMap& bm25, const VectorScoreMap& vectors) {
  return eval(expr, Context{node, payload, indexes, bm25, vectors}, 0);
}

void collect_bm25_refs(const ScoreExpr& expr, Bm25PairSet& pairs) {
  walk(expr, [&](const ScoreExpr& e) {
    auto add = [&](const std::string& field, const std::string& query) {
      room_for_one(pairs);
      pairs.emplace(field, query);
    };
    if (const auto* b = std::get_if<ScoreExpr::Bm25>(&e.v)) add(b->field, b->query);
    if (const auto* b = std::get_if<ScoreExpr::Bm25Norm>(&e.v)) add(b->field, b->query);
  });
}

void collect_bm25_fields(const ScoreExpr& expr, std::vector<std::string_view>& fields) {
  walk(expr, [&](const ScoreExpr& e) {
    const std::string* field = nullptr;
    if (const auto* b = std::get_if<ScoreExpr::Bm25>(&e.v)) field = &b->field;
    if (const auto* b = std::get_if<ScoreExpr::Bm25Norm>(&e.v)) field = &b->field;
    // Compares the text, so two terms on "title" with different queries add one entry. Fields keep
    // the order in which the walk first meets them, and `expr` must outlive the views.
    if (field != nullptr && std::find(fields.begin(), fields.end(), *field) == fields.end())
      fields.emplace_back(*field);
  });
}

void collect_vector_refs(const ScoreExpr& expr, VectorTermSet& terms) {
  walk(expr, [&](const ScoreExpr& e) {
    auto add = [&](std::uint8_t metric, const std::string& field, const std::vector<float>& query) {
      // Looking up by view first means a repeated term copies neither its field nor its query
      // vector.
      if (terms.contains(VectorKeyView(metric, field, query))) return;
      room_for_one(terms);
      terms.insert(VectorKey{metric, field, query});
    };
    // A node holds one alternative, so at most one of these adds runs.
    if (const auto* v = std::get_if<ScoreExpr::VectorCosine>(&e.v)) add(0, v->field, v->query);
    if (const auto* v = std::get_if<ScoreExpr::VectorL2>(&e.v)) add(1, v->field, v->query);
    if (const auto* v = std::get_if<ScoreExpr::VectorDot>(&e.v)) add(2, v->field, v->query);
    if (const auto* v = std::get_if<ScoreExpr::VectorL1>(&e.v)) add(3, v->field, v->query);
  });
}

}  // namespace varnoke
