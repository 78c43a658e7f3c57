#include "exec/score_steps.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/interrupt.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/frame.h"
#include "exec/search_steps.h"
#include "exec/stable_sort.h"
#include "exec/vector_steps.h"
#include "plan/plan_depth.h"
#include "plan/score_eval.h"
#include "text/bm25.h"

namespace varnoke {

namespace {

json::Value payload_or_null(const Database& db, NodeId id) {
  auto value = db.node_payload_value(id);
  return value ? std::move(*value) : json::Value();
}

// Whether the expression reads members of the document (its fields or its geometry).
bool reads_document(const ScoreExpr& expr, int depth = 0) {
  if (depth > kMaxPlanDepth) return true;
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Field> || std::is_same_v<T, ScoreExpr::StDistance>) {
          return true;
        } else if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                             std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          return reads_document(*e.left, depth + 1) || reads_document(*e.right, depth + 1);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          return reads_document(*e.operand, depth + 1);
        } else {
          return false;
        }
      },
      expr.v);
}

}  // namespace

Bm25ScoreMap bm25_score_maps(std::span<const Bm25FieldIndex> indexes, const Bm25PairSet& pairs,
                             std::optional<std::span<const NodeId>> ids) {
  Bm25ScoreMap maps;
  for (const Bm25Key& pair : pairs) {
    const auto chosen =
        std::find_if(indexes.begin(), indexes.end(), [&](const Bm25FieldIndex& at) { return at.field == pair.first; });
    if (chosen == indexes.end() || chosen->index == nullptr) continue;
    auto scores = ids ? chosen->index->score_map(pair.second, *ids) : chosen->index->score_map(pair.second);
    room_for_one(maps);
    maps[pair] = std::move(scores);
  }
  return maps;
}

void apply_sort_by_expr(EvalFrame& f, const Step::SortByExpr& step) {
  VectorTermSet terms;
  collect_vector_refs(step.expr, terms);
  const VectorScoreMap vectors = vector_score_maps(f.db, terms, f.ids, false);
  Bm25PairSet pairs;
  collect_bm25_refs(step.expr, pairs);
  const Bm25ScoreMap bm25 =
      bm25_score_maps(f.plan != nullptr ? std::span(f.plan->score_bm25) : std::span<const Bm25FieldIndex>(), pairs);
  const SearchScores indexes(f.db);
  std::vector<std::pair<NodeId, double>> scored;
  scored.reserve(f.ids.size());
  for (NodeId id : f.ids) {
    scored.emplace_back(id, eval_score_expr(step.expr, id, payload_or_null(f.db, id), indexes, bm25, vectors));
    check_interrupt();
  }
  stable_sort_by_score(
      scored, [](const auto& s) { return s.second; }, step.ascending);
  for (std::size_t i = 0; i < scored.size(); ++i) f.ids[i] = scored[i].first;
}

void attach_score_columns(const Database& db, std::vector<HitRow>& rows, const Step::ScoreProject& step, bool projected,
                          std::span<const Bm25FieldIndex> bm25_indexes, Bm25ScoreMap known) {
  VectorTermSet terms;
  Bm25PairSet pairs;
  for (const ScoreProjection& column : step.projections) {
    collect_vector_refs(column.expr, terms);
    collect_bm25_refs(column.expr, pairs);
  }
  std::vector<NodeId> ids;
  for (const HitRow& row : rows) ids.push_back(row.node_id);
  const VectorScoreMap vectors = vector_score_maps(db, terms, ids, false);
  // The rows are usually few after a LIMIT: their own scores, not those of every document.
  for (const auto& [pair, scores] : known) pairs.erase(pair);
  Bm25ScoreMap bm25 = bm25_score_maps(bm25_indexes, pairs, std::span<const NodeId>(ids));
  for (auto& [pair, scores] : known) {
    room_for_one(bm25);
    bm25.emplace(pair, std::move(scores));
  }
  const SearchScores indexes(db);
  // With a projection the stored payload is read only for expressions that read it.
  const bool stored_read =
      projected && std::any_of(step.projections.begin(), step.projections.end(),
                               [](const ScoreProjection& column) { return reads_document(column.expr); });
  for (HitRow& row : rows) {
    if (row.slug.empty()) continue;
    if (!row.value && row.text) row.value = json::parse(*row.text);
    row.text.reset();
    if (!row.value || !row.value->is_object()) row.value = json::Value(json::Object());
    const json::Value stored = stored_read ? payload_or_null(db, row.node_id) : json::Value();
    for (const ScoreProjection& column : step.projections) {
      const json::Value& document = projected ? stored : *row.value;
      const double score = eval_score_expr(column.expr, row.node_id, document, indexes, bm25, vectors);
      row.value->as_object().set(column.column, std::isfinite(score) ? json::Value(score) : json::Value());
    }
  }
}

}  // namespace varnoke
