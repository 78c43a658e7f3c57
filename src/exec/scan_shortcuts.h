// The shortcuts a Collection step tries before listing its members: the steps after it answered
// from the spatial grid (nearest first by distance with a limit, a point containment that at most
// one member passes) or from the collection's ordered indexes (range conditions on two or more
// indexed fields, one equality or range condition, the order of a single-key sort), consuming
// those steps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnoke {

struct EvalFrame;

// True when a shortcut produced the frame's set (and consumed the steps it stands for); false when
// none applies and the Collection step must list its members.
bool answer_collection_shortcut(EvalFrame& frame, std::size_t position, std::uint64_t collection);

}  // namespace varnoke
