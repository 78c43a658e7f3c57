// The spatial steps: the filters (within a radius, containing a point, within / containing /
// meeting a polygon: spatial_filters.cpp) and the measures of a named member (distance, length,
// perimeter, area: spatial_measures.cpp), and the routes of a Collection step the grid answers (the
// nearest-first set an ORDER BY distance with LIMIT takes, the members containing a point:
// spatial_routes.cpp). With a spatial grid the grid narrows the candidates by bounding box before
// the exact test; without one every node is tested. A spatial step on an empty set produces
// candidates only when it starts the pipeline; later an empty set stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;
struct EvalFrame;
class SpatialGrid;
struct StepMark;
struct Step;

// Evaluates one spatial step (is_spatial_step) on the frame's set, through the grid its mark names.
void apply_spatial_step(EvalFrame& frame, const Step& step, const StepMark& mark);

// The k nearest live members of the collection by centroid distance from (lat, lon), nearest
// first, from the spatial grid the access pass found.
std::vector<NodeId> nearest_collection_members(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                               double lat, double lon, std::uint64_t k);

// The members of the collection that contain the point, in member order, found from the spatial
// grid's candidates (the grid the access pass found): with at most one, the members are never
// listed.
std::vector<NodeId> point_containing_members(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                             double lat, double lon);

// Whether VR_DEBUG timing lines are on: a containment filter then runs as its own step, so that its
// line reports the members it read.
bool spatial_timing_on();

// "1.5ms", "12.203µs", "730ns": the largest unit in which the value is at least 1, no trailing
// zeros.
std::string format_elapsed(std::uint64_t nanoseconds);

}  // namespace varnoke
