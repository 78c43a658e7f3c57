#include "persist/spatial_grid_file.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/spatial_index.h"
#include "core/topology_lookups.h"
#include "geo/grid.h"
#include "geo/grid_file.h"
#include "storage/topology.h"

namespace varnoke {

namespace {

// The loaded grid: the file's nodes from the mapping, the nodes it does not list (in memory or in
// topology files) filed in memory. None when a node the file lists carries another meta than the
// file's, or the file lists a node that has none: such a file was damaged or belongs to another
// state, and the grid is rebuilt instead.
std::optional<SpatialGrid> grid_over_file(const Database& db, std::shared_ptr<const GridFile> file) {
  SpatialGrid grid(file);
  bool agrees = true;
  std::uint64_t listed_nodes = 0;
  for_each_spatial_meta(db, [&](NodeId id, const SpatialMeta& meta) {
    if (!agrees) return;
    const std::optional<SpatialMeta> listed = file->meta(id);
    if (!listed) {
      grid.insert(id, meta);
    } else if (std::memcmp(&*listed, &meta, sizeof(SpatialMeta)) != 0) {
      agrees = false;
    } else {
      ++listed_nodes;
    }
  });
  if (!agrees || listed_nodes != file->meta_count()) return std::nullopt;
  return grid;
}

// Serves the grid from `file` when it loaded and agrees with the nodes; false otherwise.
bool install_grid_file(Database& db, std::shared_ptr<const GridFile> file) {
  if (!file) return false;
  std::optional<SpatialGrid> grid = grid_over_file(db, std::move(file));
  if (!grid) return false;
  install_spatial_grid(db, std::move(*grid));
  return true;
}

}  // namespace

std::string spatial_grid_image(const Database& db) {
  const SpatialGrid grid = SpatialGrid::build(collect_spatial_metas(db));
  std::string image;
  encode_grid(grid, image);
  return image;
}

void open_spatial_grid(Database& db, bool dirty) {
  std::error_code ec;
  const bool compacted = !dirty && std::filesystem::exists(db.dir() / kCollectionsFile.name, ec);
  const std::string path = (db.dir() / kGridFileName).string();
  if (compacted && db.topology().files() && !db.read_only()) {
    // A paged writer leaves the file's checks and the pass over every node's meta to the grid's
    // first use; the file is its own until then (only its compaction rewrites it, after that use).
    defer_spatial_grid(db, [path](const Database& at) {
      std::shared_ptr<const GridFile> file = GridFile::open(path);
      std::optional<SpatialGrid> grid = file ? grid_over_file(at, std::move(file)) : std::nullopt;
      return std::make_unique<SpatialGrid>(grid ? std::move(*grid) : built_spatial_grid(at));
    });
    return;
  }
  if (compacted && install_grid_file(db, GridFile::open(path))) return;
  rebuild_spatial_grid(db);
}

void open_spatial_grid_from(Database& db, std::optional<std::string> image) {
  if (image && install_grid_file(db, GridFile::from_bytes(std::move(*image)))) return;
  rebuild_spatial_grid(db);
}

}  // namespace varnoke
