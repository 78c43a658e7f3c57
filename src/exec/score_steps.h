// Score expressions over the set: ORDER BY a score expression, and the score columns of the rows.
// Their vector and BM25 terms are valued once per query, and search terms keep their index lookups
// for the whole query (exec/search_steps.h).
#pragma once

#include <vector>

#include "exec/hit_row.h"
#include "plan/score_eval.h"
#include "plan/step.h"

namespace varnoke {

class Database;
struct EvalFrame;

// For each (field, query) pair whose field has a BM25 index, the score of every document holding a
// query term, however many there are: a member ranked low over the whole field keeps its real score.
Bm25ScoreMap bm25_score_maps(const Database& db, const Bm25PairSet& pairs);

// Stable order by the expression's value; a NaN value (a node without the vector) follows every number.
void apply_sort_by_expr(EvalFrame& f, const Step::SortByExpr& step);

// Adds one member per score column to every node row. With a projection the expressions read the
// stored payload; without one they read the row built so far, earlier score columns included.
// A value that is not finite is null.
void attach_score_columns(const Database& db, std::vector<HitRow>& rows, const Step::ScoreProject& step,
                          bool projected);

}  // namespace varnoke
