// Score expressions over the set: ORDER BY a score expression, and the score columns of the rows.
// Their vector terms are valued once per query (exec/vector_steps.h); a BM25 or search term scores 0
// while no such index exists.
#pragma once

#include <vector>

#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

class Database;
struct EvalFrame;

// Stable order by the expression's value; NaN neither before nor after any value.
void apply_sort_by_expr(EvalFrame& f, const Step::SortByExpr& step);

// Adds one member per score column to every node row. With a projection the expressions read the
// stored payload; without one they read the row built so far, earlier score columns included.
// A value that is not finite is null.
void attach_score_columns(const Database& db, std::vector<HitRow>& rows, const Step::ScoreProject& step,
                          bool projected);

}  // namespace varnoke
