// The full-text steps of a pipeline: LIKE / ILIKE with the GIN and trigram-signature
// pre-selection, and the BM25 filter.
#pragma once

#include <cstddef>

#include "plan/step.h"

namespace varnoke {

struct EvalFrame;
class FieldReader;
namespace json {
class Value;
}

// The LIKE test of one document (nullptr: no readable payload, never a match), its field read by
// `reader` (made once for the step from like.field).
bool like_holds(const Step::Like& like, const FieldReader& reader, const json::Value* doc);

// Keeps the nodes of the set whose field text matches, in order. The index its mark names only
// pre-selects: every kept node passed the matcher, so results never depend on the index. At the
// start of a pipeline an index produces the matches itself; without one the set stays empty. A
// Take right after the step stops the work once that many nodes matched.
void apply_like(EvalFrame& f, std::size_t position, const Step::Like& like);

// Keeps, in order, the nodes whose BM25 score for the query is above the threshold; every node
// is tried at the start of a pipeline. A field without a BM25 index keeps nothing.
void apply_bm25_filter(EvalFrame& f, const Step::Bm25Filter& filter);

}  // namespace varnoke
