// The one entry point that turns a resolved query into result rows: precomputed rows as they are,
// otherwise the step pipeline evaluated and its ids built into node rows, grouped rows or the
// aggregate row, with DISTINCT and the declared vector columns.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

class Database;

struct ResolvedQuery {
  StepList steps;                           // empty for the MATCH forms
  std::optional<std::vector<HitRow>> rows;  // computed by the MATCH executor: the answer as is
  const Database& database;
};

// Never fails on data: an unknown node, an unreadable payload or a missing index only removes a row
// or a column. Throws SqlError for steps whose evaluation is not built yet. With
// PayloadTexts::Stored, whole-payload rows that nothing else reads may carry stored texts, some
// viewed in place (HitRow::in_place): the caller copies them out before the database changes.
std::vector<HitRow> execute_pipeline(ResolvedQuery query, PayloadTexts texts = PayloadTexts::Compact);
// The rows of a step pipeline, read in place: execute_pipeline without precomputed rows.
std::vector<HitRow> execute_steps(const Database& db, std::span<const Step> steps,
                                  PayloadTexts texts = PayloadTexts::Compact);

}  // namespace varnoke
