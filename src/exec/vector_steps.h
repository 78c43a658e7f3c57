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

// The k nodes nearest the query, nearest first. A started pipeline ranks its current set exactly;
// at the start the whole field is searched through the index the step's mark names, else exactly.
void apply_vector_near(EvalFrame& f, const Step::VectorNear& step, const StepMark& mark);

// Reorders the set by ascending distance; nodes without a vector go last.
void apply_sort_by_vector(EvalFrame& f, const Step::SortByVector& step);

// The values of every vector term of `terms` for the nodes `ids` (every stored vector when `ids`
// is empty and `all` is set). A field without a store gets no map; a node without a vector gets 0.
VectorScoreMap vector_score_maps(const Database& db, const VectorTermSet& terms, std::span<const NodeId> ids, bool all);

}  // namespace varnoke
