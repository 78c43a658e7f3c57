// The database's spatial grid: made by a rebuild from the stored nodes or loaded from the
// directory's grid file, then kept current in place by every put and removal. While the database
// has no grid, writes touch none and the spatial steps test every node.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;
class SpatialGrid;
struct SpatialMeta;

// The grid, or nullptr when none was built or loaded; a grid left to its first read
// (defer_spatial_grid) is made here.
const SpatialGrid* spatial_grid(const Database& db);
// Leaves the grid to be made by `make` at its first read (IndexSet::set_pending_spatial_grid).
void defer_spatial_grid(Database& db, std::function<std::unique_ptr<SpatialGrid>(const Database&)> make);
// Replaces the grid (and any mapping the old one held).
void install_spatial_grid(Database& db, SpatialGrid grid);

// The ids of the nodes with a SpatialMeta in the order a grid lists them (for_each_spatial_meta).
std::vector<NodeId> spatial_ids_in_grid_order(const Database& db);
// Builds a grid over every node's SpatialMeta, filed in that order, and installs it. Without
// topology files, the outer rings of every node whose box has an extent are cached for point
// containment. Never fails.
void rebuild_spatial_grid(Database& db);

// A node was stored with `meta` (nullptr without a geometry): it leaves its old cells and joins
// its new ones.
void spatial_node_written(Database& db, NodeId id, const SpatialMeta* meta);
void spatial_node_removed(Database& db, NodeId id);

}  // namespace varnoke
