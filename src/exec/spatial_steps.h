// The spatial steps: the filters (within a radius, containing a point, within / containing /
// meeting a polygon) and the measures of a named member (distance, length, perimeter, area), and
// the nearest-first answer a Collection step gives an ORDER BY distance with LIMIT. With a spatial
// grid the grid narrows the candidates by bounding box before the exact test; without one every
// node is tested. A spatial step on an empty set produces candidates only when it starts the
// pipeline; later an empty set stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;
struct EvalFrame;
struct Step;

// Evaluates one spatial step (is_spatial_step) on the frame's set.
void apply_spatial_step(EvalFrame& frame, const Step& step);

// The nearest-first answer to the steps following a Collection step: the k nearest grid entries of
// the collection by centroid distance (k of the last Take), nearest first, and the positions (in
// `following`) of the SortByExpr and the Take it stands for. None unless the following steps are
// only row shaping, Take and ascending SortByExpr on ST_Distance, and the database has a grid.
struct NearestAnswer {
  std::vector<NodeId> ids;
  std::size_t sort_step = 0;
  std::size_t take_step = 0;
};
std::optional<NearestAnswer> nearest_first_candidates(const Database& db, std::uint64_t collection,
                                                      std::span<const Step> following);

// The answer to a point containment filter (the first of `following`) right after a Collection
// step when at most one member contains the point: the order of the members cannot matter then, so
// they are never listed. None otherwise, without a grid, and while VR_DEBUG timing is on (its line
// reports the members the filter read).
std::optional<std::vector<NodeId>> lone_containing_member(const Database& db, std::uint64_t collection,
                                                          std::span<const Step> following);

// "1.5ms", "12.203µs", "730ns": the largest unit in which the value is at least 1, no trailing
// zeros.
std::string format_elapsed(std::uint64_t nanoseconds);

}  // namespace varnoke
