// The graph traversal steps: Forward, Backward, Hops, HopsTyped, Leaves and Roots. They read the
// merged adjacency (in-memory lists and a paged database's topology files).
#pragma once

#include "exec/frame.h"
#include "plan/step.h"

namespace varnoke {

bool is_graph_step(const Step& step);

// Replaces (Forward, Backward, Hops, HopsTyped) or filters (Leaves, Roots) the current set. Reached
// nodes are marked visited, so cycles and depths beyond the graph's size end; an empty set stays
// empty. Throws SqlError when the nodes reached outgrow the expansion budget.
void apply_graph_step(EvalFrame& f, const Step& step);

}  // namespace varnoke
