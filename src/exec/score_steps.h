// Score expressions over the set: ORDER BY a score expression, and the score columns of the rows.
// Their vector and BM25 terms are valued once per query, and search terms keep their index lookups
// for the whole query (exec/search_steps.h).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "exec/access_path.h"
#include "exec/hit_row.h"
#include "plan/score_eval.h"
#include "plan/step.h"

namespace varnoke {

class Database;
struct EvalFrame;

// For each (field, query) pair whose field has a BM25 index among `indexes` (chosen with the plan),
// the score of every document holding a query term, however many there are: a member ranked low
// over the whole field keeps its real score. With `ids`, only the scores of those documents.
Bm25ScoreMap bm25_score_maps(std::span<const Bm25FieldIndex> indexes, const Bm25PairSet& pairs,
                             std::optional<std::span<const NodeId>> ids = std::nullopt);

// Stable order by the expression's value; a NaN value (a node without the vector) follows every number.
void apply_sort_by_expr(EvalFrame& f, const Step::SortByExpr& step);

// The scores of one BM25 term already valued for the rows' nodes: `scores[i]` is that of `ids[i]`,
// a node not among them scoring 0.
struct KnownBm25Scores {
  const ScoreExpr::Bm25* term = nullptr;  // none: no scores known
  std::span<const NodeId> ids;
  std::span<const double> scores;
};

// Whether every score column of rows of members is the known term alone: each row then takes its
// known score, nothing else valued, and the rows may be in any form build_member_rows writes.
bool score_columns_known(const Step::ScoreProject& step, bool projected, const KnownBm25Scores& known);

// The names of the score columns in ascending bytewise order, once each, when rows of members of
// `projection` may take them as they are written (build_member_rows' RowScores) with the row texts
// attach_score_columns would give: none when a name needs an escape or is a column's name or output
// name, or an output name needs an escape. A query names few score columns: held in place.
using ScoreMemberNames = absl::InlinedVector<std::string_view, 4>;
std::optional<ScoreMemberNames> score_member_names(const Step::ScoreProject& step,
                                                   const std::vector<Column>& projection);

// Adds one member per score column to every node row. With a projection the expressions read the
// stored payload; without one they read the row built so far, earlier score columns included.
// A value that is not finite is null.
// `indexes`: the plan's score_bm25.
void attach_score_columns(const Database& db, std::vector<HitRow>& rows, const Step::ScoreProject& step, bool projected,
                          std::span<const Bm25FieldIndex> indexes, const KnownBm25Scores& known = {});

}  // namespace varnoke
