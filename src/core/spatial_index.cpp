/*
 * Holds the database's spatial grid in one of three states: none, pending with a function that
 * will make it, or built. A read makes a pending grid first. A write is noted while the grid is
 * pending, applied in place once it is built, and dropped when there is none.
 */
#include "core/spatial_index.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/topology_lookups.h"
#include "geo/geometry.h"
#include "geo/grid.h"

namespace varnoke {

namespace {

// A NaN counts as an extent: such a box is not a point.
bool has_extent(const SpatialMeta& m) {
  // A box from 10 to 10 and 20 to 20 has no extent; 20 to 21 on either axis gives it one.
  return !(m.bbox_min_lat == m.bbox_max_lat) || !(m.bbox_min_lon == m.bbox_max_lon);
}

}  // namespace

const SpatialGrid* spatial_grid(const Database& db) {
  // Must come before the fetch, or a pending grid would read as none.
  db.indexes().make_pending_spatial_grid(db);
  return db.indexes().spatial_grid();
}

void install_spatial_grid(Database& db, SpatialGrid grid) {
  DatabaseParts::indexes(db).set_spatial_grid(std::make_unique<SpatialGrid>(std::move(grid)));
}

void defer_spatial_grid(Database& db, std::function<std::unique_ptr<SpatialGrid>(const Database&)> make) {
  DatabaseParts::indexes(db).set_pending_spatial_grid(std::move(make));
}

std::vector<NodeId> spatial_ids_in_grid_order(const Database& db) {
  std::vector<NodeId> ids;
  for_each_spatial_meta(db, [&](NodeId id, const SpatialMeta&) { ids.push_back(id); });
  return ids;
}

void rebuild_spatial_grid(Database& db) {
  const std::vector<std::pair<NodeId, SpatialMeta>> metas = collect_spatial_metas(db);
  SpatialGrid grid = SpatialGrid::build(metas);
  if (!db.topology().files()) {
    for (const auto& [id, meta] : metas) {
      // Points are skipped before their payload is read and parsed. A node with no payload or no
      // shapes stays in the grid by its box alone.
      if (!has_extent(meta)) continue;
      const std::optional<json::Value> payload = db.node_payload_value(id);
      if (!payload) continue;
      std::vector<Shape> shapes = payload_shapes(*payload);
      if (!shapes.empty()) grid.set_rings(id, std::move(shapes));
    }
  }
  install_spatial_grid(db, std::move(grid));
}

// Writes noted for a pending grid before the grid is made on a write: each holds a meta.
constexpr std::size_t kPendingGridWrites = std::size_t{1} << 16;

void spatial_node_written(Database& db, NodeId id, const SpatialMeta* meta) {
  // A nonzero count means the write was noted for a pending grid; zero means none is pending and
  // the write goes to the grid itself.
  if (const std::size_t noted = DatabaseParts::indexes(db).note_pending_grid_write(id, meta)) {
    // At 65536 noted writes the grid is made now, which bounds the memory the notes take.
    if (noted >= kPendingGridWrites) db.indexes().make_pending_spatial_grid(db);
    return;
  }
  SpatialGrid* grid = DatabaseParts::indexes(db).spatial_grid();
  if (grid == nullptr) return;
  // Removal comes first, so a moved node does not stay in its old cells, and it also serves a node
  // that lost its geometry.
  grid->remove(id);
  if (meta == nullptr) return;
  grid->insert(id, *meta);
  // The ids are passed as a callback, so the walk over all metas runs only if the refit asks for
  // it.
  grid->refit_cells([&] { return spatial_ids_in_grid_order(db); });
}

void spatial_node_removed(Database& db, NodeId id) {
  // A null meta notes the removal, just as for a node stored without a geometry.
  if (const std::size_t noted = DatabaseParts::indexes(db).note_pending_grid_write(id, nullptr)) {
    if (noted >= kPendingGridWrites) db.indexes().make_pending_spatial_grid(db);
    return;
  }
  if (SpatialGrid* grid = DatabaseParts::indexes(db).spatial_grid()) grid->remove(id);
}

}  // namespace varnoke
