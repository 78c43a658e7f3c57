// The spatial grid: a uniform latitude/longitude grid over the bounding boxes of the nodes that
// have a SpatialMeta. It narrows spatial queries to nearby candidates; the exact predicates of
// geodesic.h decide. A grid is built in memory or served from a mapped spatialgrid.bin (grid_file.h)
// plus the in-memory changes made since the load. Not thread-safe: the owning database serialises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "common/node_id.h"
#include "geo/geometry.h"
#include "geo/spatial_meta.h"

namespace varnoke {

class GridFile;

// A cell: (latitude index, longitude index); cell (i, j) covers [i·size, (i+1)·size) on each axis.
// Where a point lies against the polygon rings cached for a node.
enum class CachedRingHit : std::uint8_t { Outside, Inside, NotCached };

struct CellKey {
  std::int32_t lat = 0;
  std::int32_t lon = 0;

  auto operator<=>(const CellKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const CellKey& key) {
    return H::combine(std::move(h), key.lat, key.lon);
  }
};

// The in-memory list of one cell: the ids filed under it and, beside each, its node's point when
// the node's meta is one point (centroid and corners alike, bit for bit), NaN otherwise: a point is
// then decided from its cell alone, without a lookup of its meta.
struct CellPoint {
  double lat;
  double lon;
  // Bit for bit, so that the NaN of a node with extent equals itself.
  bool operator==(const CellPoint& other) const;
};
struct MemoryCell {
  std::vector<NodeId> ids;
  std::vector<CellPoint> points;  // points[i] belongs to ids[i]

  bool operator==(const MemoryCell&) const = default;
};

// floor(v / size) saturated to the i32 range; NaN gives 0.
std::int32_t cell_index(double v, double size);

// (distance in metres, id) pairs kept by a nearest-first search, largest on top.
struct KnnCandidate {
  double distance;
  NodeId id;
};

// The state of one nearest-first search: the k nearest centroids seen so far and the number of grid
// entries looked at (offered, or passed over in a skipped cell).
class KnnSearch {
 public:
  KnnSearch(double lat, double lon, std::size_t k);

  double lat() const { return lat_; }
  double lon() const { return lon_; }
  std::size_t k() const { return k_; }
  bool full() const { return heap_.size() >= k_ && k_ > 0; }
  // The largest kept distance once k pairs are held, +inf before.
  double bound() const;
  std::uint64_t examined() const { return examined_; }
  void count(std::uint64_t n) { examined_ += n; }
  // Keeps the k smallest pairs by (distance in IEEE total order, id), each id once.
  void offer(double distance, NodeId id);
  // The kept pairs, nearest first.
  std::vector<KnnCandidate> nearest_first() const;

 private:
  double lat_;
  double lon_;
  std::size_t k_;
  std::vector<KnnCandidate> heap_;
  // The ids in heap_: a node filed in several cells is kept once.
  absl::flat_hash_set<NodeId> held_;
  std::uint64_t examined_ = 0;
};

// The ids a query found, each once in the order first met, with the meta each was kept by.
struct GridHits {
  std::vector<NodeId> ids;
  std::vector<SpatialMeta> metas;  // metas[i] is the meta of ids[i]
};

class SpatialGrid {
 public:
  SpatialGrid();  // empty, cell size 0.01
  // A grid over a loaded file; the file's nodes are served from the mapping.
  explicit SpatialGrid(std::shared_ptr<const GridFile> file);
  ~SpatialGrid();
  SpatialGrid(SpatialGrid&&) noexcept;
  SpatialGrid& operator=(SpatialGrid&&) noexcept;

  // About sqrt(n/4) cells across the larger extent of the boxes, clamped to 0.0005..1 degree.
  static SpatialGrid build(std::span<const std::pair<NodeId, SpatialMeta>> entries);
  // The cells a box is filed under: the whole rectangle, latitude outer, or the centroid's cell
  // alone when the rectangle has more than 10000 cells.
  static std::vector<CellKey> cells_of(const SpatialMeta& meta, double cell_size);
  // The number of those cells, and whether `key` is one of them, without listing them.
  static std::uint64_t cell_count_of(const SpatialMeta& meta, double cell_size);
  static bool filed_under(const SpatialMeta& meta, double cell_size, CellKey key);

  double cell_size() const { return cell_size_; }
  const GridFile* file() const { return file_.get(); }
  // Entries held: the file's meta records plus the in-memory ones.
  std::uint64_t entry_count() const;
  // Occupied cells: the file's cell records plus the in-memory lists.
  std::uint64_t occupied_cell_count() const;

  // Files the node under its meta's cells and records the meta (the cells of a node held already
  // keep listing it, no longer with its old point). Forgets the node's cached rings:
  // they were read from an older payload. The file's record of the node, if any, stops counting.
  void insert(NodeId id, const SpatialMeta& meta);
  // Once the entry count has doubled since the cell size was last chosen, files every entry afresh
  // under the size build() would choose now, when that differs from the current one by more than a
  // quarter: a grid filled one insert at a time (an index declared before its data) then
  // serves as one built over the data, at an amortised constant cost per insert. Meta, cached
  // rings and answers stay; only the cells, the wide ids and their reach change. A grid over a
  // file keeps the file's cell size (the file's cells are fixed until the next compaction
  // rebuilds them). The new cells list the entries in the order `order()` gives (the order a
  // rebuild would file them in; ids not held are passed over, held ones it leaves out follow by
  // id), so that they keep the order a live grid lists them in. The new cells are built aside and
  // swapped in whole: out of memory, the grid stays as it was and tries again at the next doubling.
  void refit_cells(absl::FunctionRef<std::vector<NodeId>()> order);
  // Forgets the node's in-memory meta, its in-memory cell entries and its cached rings. The file's
  // record of the node, if any, stops counting: the file is never rewritten, so the node is
  // hidden from its cells and its meta.
  void remove(NodeId id);

  // The in-memory meta, else the file's unless the node was removed or put since the load.
  std::optional<SpatialMeta> meta(NodeId id) const;
  // The ids of each cell of `keys` (ascending) in turn into `ids`: the file's (less those whose
  // file record no longer counts), then the in-memory ones; and into `metas` the meta of each id
  // its cell gives with it (a file slot's or an in-memory cell's point), none for the others,
  // which fill_metas() finds. The
  // cells' reads are asked for before any is read. The number of cells known.
  std::size_t cell_entries(std::span<const CellKey> keys, std::vector<NodeId>& ids,
                           std::vector<std::optional<SpatialMeta>>& metas) const;
  // meta() of each id whose entry of `metas` (as long as `ids`) is none: the lookups overlap.
  void fill_metas(std::span<const NodeId> ids, std::vector<std::optional<SpatialMeta>>& metas) const;

  // The cells a box query over the index rectangle visits, latitude outer, longitude inner: the
  // whole rectangle, or only its occupied cells when it spans more cells than are occupied, so
  // never more than occupied_cell_count() however wide the box.
  std::vector<CellKey> box_cells(CellKey low, CellKey high) const;
  // Ids whose box meets the closed box, each once, in the order first met over box_cells.
  GridHits query_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const;
  // Ids whose box may hold a point of the region within `dlat` degrees of latitude and `dlon` of
  // longitude around (lat, lon), each once. The longitude span is widened to the reach of the
  // spherical cap of radius `dlat` where that is wider, wraps at +-180 (longitudes compare modulo
  // 360, as distances do) and covers every longitude when the region reaches a pole.
  GridHits query_around(double lat, double lon, double dlat, double dlon) const;
  // Ids whose box contains the point, from the 3 x 3 cells around its cell.
  GridHits query_point(double lat, double lon) const;

  // Offers the entries whose centroid lies in the cell (an entry is filed in the cell of its
  // centroid among others), unless the cell lies farther than `bound`
  // metres (then they are only counted as examined).
  void knn_visit_cell(KnnSearch& search, CellKey key, double bound) const;
  // The nearest-first search around (lat, lon): rings of cells outward until nothing outside the
  // visited square can be nearer than the k-th kept centroid or every entry was examined. Once a
  // ring has more cells than the grid has occupied ones, only occupied cells are visited, so the
  // work is bounded by the occupied cells however far the query lies from the data. The distance
  // bounds hold on the whole ellipsoid (poles and the antimeridian included), so the kept
  // centroids are the k nearest.
  void knn_search(KnnSearch& search) const;

  void set_rings(NodeId id, std::vector<Shape> shapes);
  const std::vector<Shape>* cached_rings(NodeId id) const;
  // Inside a cached polygon of the node (outside its holes), Outside all of them, or NotCached
  // when it has none cached.
  CachedRingHit point_in_cached_polygons(NodeId id, double lat, double lon) const;

  // In-memory parts, for the file writer.
  const absl::flat_hash_map<CellKey, MemoryCell>& memory_cells() const { return cells_; }
  const absl::flat_hash_map<NodeId, SpatialMeta>& memory_metas() const { return metas_; }

 private:
  void file_under_cells(NodeId id, const SpatialMeta& meta, std::span<const CellKey> keys);
  // A grid without a file holding the (id, meta) entries, `count` of them, under cells of `size`.
  template <class Entries>
  static SpatialGrid filed(const Entries& entries, std::size_t count, double size);
  // Lower bounds in metres: to any point of the cell, and to any point outside the square of
  // rings 0..r around (cx, cy).
  double cell_lower_bound(const KnnSearch& search, CellKey key) const;
  double ring_margin(const KnnSearch& search, std::int64_t cx, std::int64_t cy, std::int64_t r) const;
  // (ring, cell) of the occupied cells in ring `first` or beyond around (cx, cy), ascending.
  std::vector<std::pair<std::int64_t, CellKey>> occupied_from_ring(std::int64_t cx, std::int64_t cy,
                                                                   std::int64_t first) const;
  // Occupied cells inside the index rectangle, ascending.
  std::vector<CellKey> occupied_cells_in(CellKey low, CellKey high) const;
  // Appends the ids that `keep` accepts, given their meta (`metas` as from cell_entries), in order;
  // a point met again is offered again (collect_wide drops the repeats), a box with extent only at
  // its first listing in `ids`.
  template <class Keep>
  void collect_listed(std::span<const NodeId> ids, std::vector<std::optional<SpatialMeta>>& metas, GridHits& out,
                      const Keep& keep) const;
  // collect_listed over the ids of every cell of the box's index rectangle (see box_cells), cell
  // after cell.
  template <class Keep>
  void collect_box(double min_lat, double min_lon, double max_lat, double max_lon, GridHits& out,
                   const Keep& keep) const;

  // Whether the cells cannot place the entry (it then belongs in wide_); otherwise reach_ grows
  // to its hull's.
  bool unplaceable(const SpatialMeta& meta);

  // Adds the ids of `wide_` that `keep` accepts, then keeps the first of each id: the answer of a
  // query, each id once in the order first met.
  template <class Keep>
  void collect_wide(GridHits& out, const Keep& keep) const;

  std::shared_ptr<const GridFile> file_;
  // File nodes removed or put since the load: their file records no longer count.
  absl::flat_hash_set<NodeId> shadowed_;
  absl::flat_hash_map<CellKey, MemoryCell> cells_;
  // Ids the cells cannot place, so box and point queries test them all: boxes spanning more cells
  // than are filed (filed under the centroid's cell alone), boxes reaching past +-90 latitude or
  // +-180 longitude (distances read such coordinates modulo a turn, the cells do not) and boxes
  // whose arcs reach more than a cell past them. Ascending, each once.
  std::vector<NodeId> wide_;
  // The most, in degrees of latitude, that the hull of a filed entry's arcs reaches past its box
  // (at most a cell: entries reaching farther are wide). Never shrinks.
  double reach_ = 0;
  absl::flat_hash_map<NodeId, SpatialMeta> metas_;
  absl::flat_hash_map<NodeId, std::vector<Shape>> rings_;
  double cell_size_ = 0.01;
  // The in-memory entry count at which refit_cells() next compares the cell size with the one
  // build() would choose: twice the count when it last did.
  std::size_t refit_at_ = 1;
};

}  // namespace varnoke
