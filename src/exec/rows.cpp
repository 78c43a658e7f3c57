#include "exec/rows.h"

#include <algorithm>
#include <span>
#include <utility>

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
#include "exec/step_kinds.h"

namespace varnoke {

namespace {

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
                               std::span<const std::optional<NodeSlug>> file_slugs = {}) {
  const bool plain = projection != nullptr && !projection->empty() &&
                     std::all_of(projection->begin(), projection->end(), [](const Column& c) { return c.plain(); });
  return plain ? build_plain_field_rows(db, ids, *projection, file_slugs) : build_projected_rows(db, ids, projection);
}

}  // namespace

std::vector<HitRow> execute_pipeline(ResolvedQuery query, PayloadTexts texts) {
  if (query.rows) return std::move(*query.rows);
  return execute_steps(query.database, query.steps, texts);
}

std::vector<HitRow> execute_steps(const Database& db, std::span<const Step> steps, PayloadTexts texts) {
  const Step::ScoreProject* scores = first_step<Step::ScoreProject>(steps);
  if (scores == nullptr) {
    if (const auto walk = choose_index_rows(db, steps)) {
      if (auto rows = index_ordered_rows(db, *walk)) return std::move(*rows);
    }
  }

  const Step::Select* select = first_step<Step::Select>(steps);
  const std::vector<Column>* projection = select ? &select->columns : nullptr;
  // Grouped and aggregate rows carry no score columns.
  if (first_step<Step::GroupBy>(steps) != nullptr) return grouped_rows(db, steps, projection);
  if (has_aggregate_column(projection)) return aggregate_row(db, steps, *projection);
  // OFFSET and LIMIT pick node ids in the pipeline; DISTINCT then drops repeated rows among them,
  // so it can return fewer rows than LIMIT.
  const bool distinct = first_step<Step::Distinct>(steps) != nullptr;
  const PipelineIds found = run_steps_with_slugs(db, steps);
  // Score columns and DISTINCT read the rows' values; vector columns settle stored texts themselves.
  std::vector<HitRow> rows =
      projection != nullptr
          ? build_rows(db, found.ids, projection, found.file_slugs)
          : build_payload_rows(db, found.ids, scores == nullptr && !distinct ? texts : PayloadTexts::Compact);
  if (distinct) distinct_rows(rows);
  attach_vector_columns(db, rows, projection, steps);
  if (scores != nullptr) attach_score_columns(db, rows, *scores, projection != nullptr);
  return rows;
}

}  // namespace varnoke
