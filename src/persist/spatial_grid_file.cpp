#include "persist/spatial_grid_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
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
// state, and the grid is rebuilt instead. `for_each_meta` visits the nodes' metas.
template <class ForEachMeta>
std::optional<SpatialGrid> grid_over_file(std::shared_ptr<const GridFile> file, ForEachMeta&& for_each_meta) {
  SpatialGrid grid(file);
  bool agrees = true;
  std::uint64_t listed_nodes = 0;
  for_each_meta([&](NodeId id, const SpatialMeta& meta) {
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

std::optional<SpatialGrid> grid_over_file(const Database& db, std::shared_ptr<const GridFile> file) {
  return grid_over_file(std::move(file), [&](auto&& visit) { for_each_spatial_meta(db, visit); });
}

// The metas of the topology files' rows in row order: for_each_spatial_meta() of a paged open that
// holds no node in memory and has removed none.
void for_each_file_meta(const TopologyFiles& files, absl::FunctionRef<void(NodeId, const SpatialMeta&)> visit) {
  if (files.spatial_count() == 0) return;
  for (std::uint64_t row = 0; row < files.node_count(); ++row) {
    const std::optional<SpatialMeta> meta = files.spatial_meta_of_row(row);
    if (!meta) continue;
    if (const std::optional<NodeId> id = files.row_node_id(row)) visit(*id, *meta);
  }
}

// The grid a paged open of `files`, holding no node in memory, makes from spatialgrid.bin at
// `path`: served from the file when it loads and agrees with the rows, else built from them.
std::unique_ptr<SpatialGrid> paged_open_grid(const TopologyFiles& files, const std::string& path) {
  const auto for_each_meta = [&](auto&& visit) { for_each_file_meta(files, visit); };
  std::shared_ptr<const GridFile> file = GridFile::open(path);
  if (std::optional<SpatialGrid> grid = file ? grid_over_file(std::move(file), for_each_meta) : std::nullopt) {
    return std::make_unique<SpatialGrid>(std::move(*grid));
  }
  std::vector<std::pair<NodeId, SpatialMeta>> metas;
  for_each_file_meta(files, [&](NodeId id, const SpatialMeta& meta) { metas.emplace_back(id, meta); });
  return std::make_unique<SpatialGrid>(SpatialGrid::build(metas));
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
  // In the order of the rows the compaction writes (by id): the order an open that replays later
  // writes rebuilds the grid in, so that it lists the cells as an open that loads this file does.
  std::vector<std::pair<NodeId, SpatialMeta>> metas = collect_spatial_metas(db);
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const SpatialGrid grid = SpatialGrid::build(metas);
  std::string image;
  encode_grid(grid, image);
  return image;
}

void open_spatial_grid(Database& db, bool dirty) {
  std::error_code ec;
  const bool compacted = !dirty && std::filesystem::exists(db.dir() / kCollectionsFile.name, ec);
  const std::string path = (db.dir() / kGridFileName).string();
  if (compacted && db.topology().files() && !db.read_only() && db.nodes().empty()) {
    // A paged writer leaves the file's checks and the pass over every row's meta to the grid's
    // first read; the grid is then made as here, the writes since applied to it. The file is its
    // own until then (only its compaction rewrites it, which reads the grid first).
    defer_spatial_grid(db, [path](const Database& at) { return paged_open_grid(*at.topology().files(), path); });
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
