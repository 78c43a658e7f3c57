// The full-text steps of a pipeline: LIKE / ILIKE with the GIN and trigram-signature
// pre-selection, and the BM25 filter.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/node_id.h"

#include "plan/step.h"

namespace varnoke {

struct EvalFrame;
class FieldReader;
class GinStore;
struct StepMark;
namespace json {
class Value;
}

// The nodes a GIN store selects for a LIKE pattern that has a trigram: those of the rows holding
// every trigram of the pattern, in row order, then the keyless ones (no other node can match).
std::vector<NodeId> gin_like_candidates(const GinStore& store, std::string_view pattern);

// The LIKE test of one document (nullptr: no readable payload, never a match), its field read by
// `reader` (made once for the step from like.field).
bool like_holds(const Step::Like& like, const FieldReader& reader, const json::Value* doc);

// Keeps the nodes of the set whose field text matches, in order. The index its mark names only
// pre-selects: every kept node passed the matcher, so results never depend on the index. At the
// start of a pipeline an index produces the matches itself; without one the set stays empty. A
// Take right after the step stops the work once that many nodes matched.
void apply_like(EvalFrame& f, std::size_t position, const Step::Like& like);

// Keeps, in order, the nodes whose BM25 score for the query is above the threshold; every node
// is tried at the start of a pipeline. The scores come from the BM25 index `mark` names; a field
// without one keeps nothing.
void apply_bm25_filter(EvalFrame& f, const Step::Bm25Filter& filter, const StepMark& mark);

}  // namespace varnoke
