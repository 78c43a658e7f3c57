// The vector arms of the step pipeline: VECTOR_NEAR (compact index, HNSW graph or exact scan) and
// ORDER BY a field's distance to a query vector, and the per-query vector values of score terms.
#pragma once

#include <span>

#include "common/node_id.h"
#include "plan/score_eval.h"
#include "plan/step.h"

namespace varnoke {

class Database;
struct EvalFrame;
struct StepMark;

// Throws Error "vector has {n} elements but the field holds vectors of {m}" when a query vector of
// the steps (VECTOR_NEAR, ORDER BY a distance, the vector functions; sub-queries too) differs in
// length from the vectors its field holds, as a put of it would be refused. A field that holds no
// vector takes a query of any length. Runs before any step, so the answer does not depend on rows.
void check_query_vectors(const Database& db, std::span<const Step> steps);
// The same for the vector terms of one score expression.
void check_query_vectors(const Database& db, const ScoreExpr& expr);

// The k nodes nearest the query, nearest first. A started pipeline ranks its current set exactly;
// at the start the whole field is searched through the index the step's mark names, else exactly.
void apply_vector_near(EvalFrame& f, const Step::VectorNear& step, const StepMark& mark);

// Reorders the set by ascending distance; nodes without a vector go last.
void apply_sort_by_vector(EvalFrame& f, const Step::SortByVector& step);

// The values of every vector term of `terms` for the nodes `ids` (every stored vector when `ids`
// is empty and `all` is set). A field without a store gets no map; a node without a vector gets 0.
VectorScoreMap vector_score_maps(const Database& db, const VectorTermSet& terms, std::span<const NodeId> ids, bool all);

}  // namespace varnoke
