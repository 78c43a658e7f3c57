// spatialgrid.bin at open and at compaction: the image of a fresh grid over every node's meta, and
// the open's choice between serving the file and rebuilding the grid from the nodes.
#pragma once

#include <optional>
#include <string>

namespace varnoke {

class Database;

// The file image of a grid built anew from every live node's SpatialMeta.
std::string spatial_grid_image(const Database& db);

// After the log replay: serves the grid from spatialgrid.bin when the directory holds a compacted
// file set, the replay changed no node (`dirty` false) and the file loads and agrees with the
// nodes held in memory; otherwise rebuilds it from the nodes.
void open_spatial_grid(Database& db, bool dirty);
// The same for an open without a directory, from the bytes of spatialgrid.bin when it has them.
void open_spatial_grid_from(Database& db, std::optional<std::string> image);

}  // namespace varnoke
