#include "exec/rows.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/access_path.h"
#include "exec/aggregates.h"
#include "exec/distinct.h"
#include "exec/frame.h"
#include "exec/groups.h"
#include "exec/pipeline.h"
#include "exec/projection.h"
#include "exec/row_order.h"
#include "exec/score_steps.h"
#include "exec/vector_steps.h"

namespace varnoke {

namespace {

constexpr std::size_t kFirstDistinctBatch = 256;
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

template <class T>
const T* first_step(std::span<const Step> steps) {
  for (const Step& step : steps) {
    if (auto* s = std::get_if<T>(&step.v)) return s;
  }
  return nullptr;
}

bool has_aggregate_column(const std::vector<Column>* projection) {
  if (projection == nullptr) return false;
  return std::any_of(projection->begin(), projection->end(), [](const Column& c) { return c.aggregate() != nullptr; });
}

// `file_slugs`: empty, or per id what the steps read of a file node (pipeline.h).
std::vector<HitRow> build_rows(const Database& db, std::span<const NodeId> ids, const std::vector<Column>* projection,
                               PayloadTexts texts = PayloadTexts::Compact,
                               std::span<const std::optional<NodeSlug>> file_slugs = {}) {
  if (projection != nullptr && reads_members_only(*projection))
    return build_member_rows(db, ids, *projection, texts, file_slugs);
  return build_projected_rows(db, ids, projection);
}

// The rows [start, end) of a result that OFFSET and LIMIT select.
struct RowWindow {
  std::uint64_t start = 0;
  std::uint64_t end = kNoEnd;

  void skip(std::uint64_t n) { start = std::min(end, n > end - start ? end : start + n); }
  void take(std::uint64_t n) { end = std::min(end, n > kNoEnd - start ? kNoEnd : start + n); }
};

// DISTINCT node rows: OFFSET and LIMIT at the end of the pipeline count distinct rows, so they are
// taken out of the pipeline and applied to the rows; the plan's node set is made of the steps
// before them. Rows are built in growing batches until the window is full.
std::vector<HitRow> distinct_node_rows(const Database& db, std::span<const Step> steps,
                                       const std::vector<Column>* projection, const NodeSetPlan& body) {
  RowWindow window;
  for (const Step& step : steps.subspan(body.steps.size())) {
    if (auto* s = std::get_if<Step::Skip>(&step.v)) window.skip(s->count);
    if (auto* s = std::get_if<Step::Take>(&step.v)) window.take(s->count);
  }
  std::vector<NodeId> ids = run_steps(db, body.steps, body.plan);
  // Over a whole result, a one-member row repeated by a later node need not be built.
  if (window.end == kNoEnd && projection != nullptr && projection->size() == 1) {
    if (const std::string* member = projection->front().member()) {
      ids = distinct_member_candidates(db, std::move(ids), *member);
    }
  }

  std::vector<HitRow> rows;
  DistinctFilter filter;
  std::size_t next = 0;
  std::size_t batch = kFirstDistinctBatch;
  while (next < ids.size() && rows.size() < window.end) {
    const std::size_t n = std::min(batch, ids.size() - next);
    std::vector<HitRow> built = build_rows(db, std::span<const NodeId>(ids).subspan(next, n), projection);
    next += n;
    batch *= 2;
    for (HitRow& row : built) {
      if (rows.size() >= window.end) break;
      if (filter.keep(row)) rows.push_back(std::move(row));
    }
  }
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(window.start, rows.size()));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(start));
  return rows;
}

}  // namespace

std::vector<HitRow> execute_pipeline(ResolvedQuery query, PayloadTexts texts) {
  if (query.rows) return std::move(*query.rows);
  return execute_steps(query.database, query.steps, texts);
}

namespace {

// The node rows of the pipeline's ids `found`, with their vector and score columns. `score_indexes`
// gives the plan's score_bm25, asked for only when a score column is not the top k's own.
template <class ScoreIndexes>
std::vector<HitRow> node_rows(const Database& db, std::span<const Step> steps, PipelineIds found, std::size_t sort_at,
                              PayloadTexts texts, ScoreIndexes&& score_indexes) {
  const Step::ScoreProject* scores = first_step<Step::ScoreProject>(steps);
  const Step::Select* select = first_step<Step::Select>(steps);
  const std::vector<Column>* projection = select ? &select->columns : nullptr;
  KnownBm25Scores known;  // the scores the BM25 top-k route found
  if (!found.bm25_scores.empty()) {
    const auto& sort = std::get<Step::SortByExpr>(steps[sort_at].v);
    known = KnownBm25Scores{&std::get<ScoreExpr::Bm25>(sort.expr.v), found.ids, found.bm25_scores};
  }
  // Score columns read the rows' values, but for the top k's own scores, which go into any row of
  // members; vector columns settle stored texts themselves.
  const bool known_only = scores != nullptr && score_columns_known(*scores, projection != nullptr, known);
  const PayloadTexts row_texts = scores == nullptr || known_only ? texts : PayloadTexts::Compact;
  // Rows of members take the known scores as they are written.
  const auto in_rows =
      known_only && reads_members_only(*projection) ? score_member_names(*scores, *projection) : std::nullopt;
  std::vector<HitRow> rows;
  if (in_rows) {
    rows = build_member_rows(db, found.ids, *projection, row_texts, found.file_slugs,
                             RowScores{*in_rows, found.bm25_scores});
    attach_vector_columns(db, rows, projection, steps);
    return rows;
  }
  rows = projection != nullptr ? build_rows(db, found.ids, projection, row_texts, found.file_slugs)
                               : build_payload_rows(db, found.ids, row_texts);
  attach_vector_columns(db, rows, projection, steps);
  if (scores != nullptr) attach_score_columns(db, rows, *scores, projection != nullptr, score_indexes(), known);
  return rows;
}

}  // namespace

std::vector<HitRow> execute_steps(const Database& db, std::span<const Step> steps, PayloadTexts texts) {
  const Step::Select* select = first_step<Step::Select>(steps);
  const std::vector<Column>* projection = select ? &select->columns : nullptr;
  check_query_vectors(db, steps);  // the BM25 top k below chooses no access
  // The BM25 top k reads none of the rest of the access plan, which is made only when the top k
  // cannot answer (and then takes that route first again, and runs the steps).
  if (!has_aggregate_column(projection)) {
    if (std::optional<Bm25TopK> top = bm25_top_k_route(db, steps)) {
      const auto rows_of = [&](PipelineIds found) {
        return node_rows(db, steps, std::move(found), top->sort_at, texts,
                         [&] { return score_expr_indexes(db, steps); });
      };
      // The rows tell whether each hit has a node.
      top->members_by_census = true;
      if (auto found = run_bm25_top(db, steps, *top, top->sort_at)) {
        const bool unlooked = found->members_unlooked;
        const std::size_t listed = found->ids.size();
        std::vector<HitRow> rows = rows_of(std::move(*found));
        if (!unlooked || rows.size() == listed) return rows;
        // A row left out: its hit may have no node, so the hits are looked up as members.
        top->members_by_census = false;
        if (auto looked = run_bm25_top(db, steps, *top, top->sort_at)) return rows_of(std::move(*looked));
      }
    }
  }

  const Step::ScoreProject* scores = first_step<Step::ScoreProject>(steps);
  const AccessPlan plan = choose_access(db, steps);
  if (scores == nullptr && plan.index_rows) {
    if (auto rows = index_ordered_rows(db, *plan.index_rows)) {
      IndexUseTrace::note(1);  // the Sort
      IndexUseTrace::note_route(1, RanRoute::IndexWalk);
      return std::move(*rows);
    }
  }

  // Grouped and aggregate rows carry no score columns.
  if (first_step<Step::GroupBy>(steps) != nullptr) return grouped_rows(db, steps, projection, plan);
  if (has_aggregate_column(projection)) return aggregate_row(db, steps, *projection, plan);
  std::vector<HitRow> rows;
  if (first_step<Step::Distinct>(steps) != nullptr) {
    rows = distinct_node_rows(db, steps, projection, *plan.node_set);
    attach_vector_columns(db, rows, projection, steps);
    if (scores != nullptr) attach_score_columns(db, rows, *scores, projection != nullptr, plan.score_bm25);
    return rows;
  }
  return node_rows(db, steps, run_steps_with_slugs(db, steps, plan), plan.bm25_top.sort_at, texts,
                   [&] { return std::span<const Bm25FieldIndex>(plan.score_bm25); });
}

}  // namespace varnoke
