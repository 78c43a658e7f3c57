#include "geo/grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "common/flat_table.h"
#include "common/safe_hash.h"
#include "geo/arc_hull.h"
#include "geo/geodesic.h"
#include "geo/grid_file.h"
#include "geo/planar.h"

namespace varnoke {
namespace {

constexpr std::uint64_t kMaxFiledCells = 10000;
constexpr double kMetresPerDegree = 110000;
constexpr double kDegToRad = 0.017453292519943295;

// The point a cell keeps beside the id: the meta's when it is one point, bit for bit (so that
// the meta made back from it is the node's own), NaN otherwise.
constexpr CellPoint kNoPoint{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

CellPoint cell_point(const SpatialMeta& m) {
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  const bool point = same(m.centroid_lat, m.bbox_min_lat) && same(m.centroid_lat, m.bbox_max_lat) &&
                     same(m.centroid_lon, m.bbox_min_lon) && same(m.centroid_lon, m.bbox_max_lon);
  if (!point) return kNoPoint;
  return CellPoint{m.centroid_lat, m.centroid_lon};
}

// IEEE-754 total order as an integer key.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool candidate_less(const KnnCandidate& a, const KnnCandidate& b) {
  const std::int64_t ka = total_order_key(a.distance);
  const std::int64_t kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.id < b.id;
}

bool box_meets(const SpatialMeta& m, double min_lat, double min_lon, double max_lat, double max_lon) {
  return max_lon >= m.bbox_min_lon && max_lat >= m.bbox_min_lat && m.bbox_max_lat >= min_lat &&
         m.bbox_max_lon >= min_lon;
}

// Distance from a coordinate to the span [low, high) of a cell, in degrees; 0 inside.
double gap(double v, double low, double high) {
  if (v < low) return low - v;
  if (v > high) return v - high;
  return 0;
}

// The farthest a coordinate lies from the span, in degrees.
double reach(double v, double low, double high) { return std::max(std::fabs(v - low), std::fabs(v - high)); }

// A sphere no geodesic on WGS-84 is shorter than (the semi-minor axis, less a margin for the
// ellipsoid's flattening away from the poles).
constexpr double kLowerRadius = 6356752.314245179 * 0.995;

// The smallest cos(latitude) over a band of latitudes.
double min_cos(double lat_a, double lat_b) {
  const double widest = std::min(std::max(std::fabs(lat_a), std::fabs(lat_b)), 90.0);
  return std::max(std::cos(widest * kDegToRad), 0.0);
}

// Longitude differences on the circle: the shorter way round.
double wrapped(double dlon) {
  const double d = std::fmod(std::fabs(dlon), 360.0);
  return std::min(d, 360 - d);
}

// The smallest wrapped difference over raw differences [lo, hi] (lo >= 0): the ends, or 0 when the
// span passes a whole turn.
double min_wrapped(double lo, double hi) {
  if (!(hi - lo < 360)) return 0;
  const double start = std::fmod(lo, 360.0);
  if (start + (hi - lo) >= 360) return 0;
  return std::min(wrapped(start), wrapped(start + (hi - lo)));
}

// A lower bound in metres on the distance between points whose latitudes differ by at least
// `dlat` degrees, or whose longitudes differ by at least `dlon` (wrapped) while both latitudes have
// cos(latitude) >= `cos_floor`: chord >= 2 cos φ1 cos φ2 |sin(Δλ/2)| on the sphere.
double lower_bound_metres(double dlat, double dlon, double cos_floor) {
  const double along_meridian = kMetresPerDegree * dlat;
  const double across =
      2 * kLowerRadius * std::asin(std::min(1.0, cos_floor * std::sin(std::min(dlon, 180.0) * kDegToRad / 2)));
  return std::max(along_meridian, across);
}

// The largest longitude difference, in degrees, from (lat, lon) to a point within `dlat` degrees of
// arc on the sphere: asin(sin δ / cos φ), or a half turn when the cap holds a pole (or the
// latitude lies past one).
double cap_half_width(double lat, double dlat) {
  if (!(std::fabs(lat) + dlat < 90)) return 180;
  const double reach = std::sin(dlat * kDegToRad) / std::cos(lat * kDegToRad);
  return reach < 1 ? std::asin(reach) / kDegToRad : 180;
}

// Whether a full search would turn the centroid away without measuring it: a lower bound on its
// distance already exceeds the k-th kept one.
bool surely_farther(const KnnSearch& search, double lat, double lon) {
  if (!search.full()) return false;
  const double cos_floor = min_cos(lat, search.lat());
  return lower_bound_metres(std::fabs(lat - search.lat()), wrapped(lon - search.lon()), cos_floor) > search.bound();
}

// Drops the repeats of ids met earlier in the list (a box filed under several cells, or also wide),
// with their metas.
void keep_first_of_each(GridHits& hits) {
  std::vector<NodeId>& ids = hits.ids;
  constexpr std::size_t kScanned = 32;  // below this a scan of the kept prefix is cheaper than a set
  std::size_t kept = 0;
  if (ids.size() <= kScanned) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto end = ids.begin() + static_cast<std::ptrdiff_t>(kept);
      if (std::find(ids.begin(), end, ids[i]) != end) continue;
      ids[kept] = ids[i];
      hits.metas[kept++] = hits.metas[i];
    }
  } else {
    FlatSet<NodeId> met;
    met.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!met.insert(ids[i]).second) continue;
      ids[kept] = ids[i];
      hits.metas[kept++] = hits.metas[i];
    }
  }
  ids.resize(kept);
  hits.metas.resize(kept);
}

// The Chebyshev ring of a cell around the centre cell.
std::int64_t ring_of(CellKey key, std::int64_t cx, std::int64_t cy) {
  return std::max(std::llabs(key.lat - cx), std::llabs(key.lon - cy));
}

}  // namespace

bool CellPoint::operator==(const CellPoint& other) const {
  return std::bit_cast<std::uint64_t>(lat) == std::bit_cast<std::uint64_t>(other.lat) &&
         std::bit_cast<std::uint64_t>(lon) == std::bit_cast<std::uint64_t>(other.lon);
}

std::int32_t cell_index(double v, double size) {
  const double index = std::floor(v / size);
  if (std::isnan(index)) return 0;
  if (index <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (index >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(index);
}

// ---- KnnSearch ------------------------------------------------------------------------------

KnnSearch::KnnSearch(double lat, double lon, std::size_t k) : lat_(lat), lon_(lon), k_(k) {}

double KnnSearch::bound() const { return full() ? heap_.front().distance : std::numeric_limits<double>::infinity(); }

void KnnSearch::offer(double distance, NodeId id) {
  if (k_ == 0 || held_.contains(id)) return;
  const KnnCandidate candidate{distance, id};
  if (heap_.size() >= k_) {
    if (!candidate_less(candidate, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), candidate_less);
    held_.erase(heap_.back().id);
    heap_.back() = candidate;
  } else {
    heap_.push_back(candidate);
  }
  held_.insert(id);
  std::push_heap(heap_.begin(), heap_.end(), candidate_less);
}

std::vector<KnnCandidate> KnnSearch::nearest_first() const {
  std::vector<KnnCandidate> sorted = heap_;
  std::sort(sorted.begin(), sorted.end(), candidate_less);
  return sorted;
}

// ---- SpatialGrid ----------------------------------------------------------------------------

SpatialGrid::SpatialGrid() = default;

SpatialGrid::SpatialGrid(std::shared_ptr<const GridFile> file)
    : file_(std::move(file)), cell_size_(file_->cell_size()) {
  for (std::uint64_t i = 0; i < file_->meta_count(); ++i) {
    const auto [id, meta] = file_->meta_record(i);
    if (unplaceable(meta)) wide_.push_back(id);
  }
  std::sort(wide_.begin(), wide_.end());
  wide_.erase(std::unique(wide_.begin(), wide_.end()), wide_.end());
}
SpatialGrid::~SpatialGrid() = default;
SpatialGrid::SpatialGrid(SpatialGrid&&) noexcept = default;
SpatialGrid& SpatialGrid::operator=(SpatialGrid&&) noexcept = default;

namespace {

// About sqrt(n/4) cells across the larger extent of the n boxes, clamped to 0.0005..1 degree.
template <class Entries>
double fitted_cell_size(const Entries& entries, std::size_t count) {
  double min_lat = std::numeric_limits<double>::infinity();
  double min_lon = min_lat;
  double max_lat = -min_lat;
  double max_lon = -min_lat;
  for (const auto& [id, m] : entries) {
    // fmin/fmax pass a NaN over.
    min_lat = std::fmin(min_lat, m.bbox_min_lat);
    min_lon = std::fmin(min_lon, m.bbox_min_lon);
    max_lat = std::fmax(max_lat, m.bbox_max_lat);
    max_lon = std::fmax(max_lon, m.bbox_max_lon);
  }
  const double extent = std::fmax(max_lat - min_lat, max_lon - min_lon);
  const double across = std::max(std::sqrt(0.25 * static_cast<double>(count)), 1.0);
  return std::min(1.0, std::max(0.0005, extent / across));
}

}  // namespace

template <class Entries>
SpatialGrid SpatialGrid::filed(const Entries& entries, std::size_t count, double size) {
  SpatialGrid grid;
  grid.cell_size_ = size;
  grid.refit_at_ = 2 * count;
  // Each id goes straight into its cells: a grid being built reaches its caller only whole. Its
  // Abseil tables still make room first, because one whose growth failed cannot even be destroyed.
  reserve_whole(grid.metas_, count);
  for (const auto& [id, meta] : entries) {
    const CellPoint point = cell_point(meta);
    for (CellKey key : cells_of(meta, size)) {
      room_for_one(grid.cells_);
      MemoryCell& cell = grid.cells_[key];
      cell.ids.push_back(id);
      cell.points.push_back(point);
    }
    if (grid.unplaceable(meta)) grid.wide_.push_back(id);
    grid.metas_[id] = meta;
  }
  std::sort(grid.wide_.begin(), grid.wide_.end());
  grid.wide_.erase(std::unique(grid.wide_.begin(), grid.wide_.end()), grid.wide_.end());
  return grid;
}

SpatialGrid SpatialGrid::build(std::span<const std::pair<NodeId, SpatialMeta>> entries) {
  if (entries.empty()) return SpatialGrid();
  return filed(entries, entries.size(), fitted_cell_size(entries, entries.size()));
}

void SpatialGrid::refit_cells(absl::FunctionRef<std::vector<NodeId>()> order) {
  if (file_ || metas_.size() < refit_at_) return;
  refit_at_ = 2 * metas_.size();
  const double fitted = fitted_cell_size(metas_, metas_.size());
  // A quarter apart: a grid that keeps growing over one extent re-cells at every doubling (the
  // fitted size shrinks by sqrt 2), one whose size is clamped never does, and the cells stay
  // within a factor sqrt 2 x 1.25 of the fitted size in between.
  if (fitted <= 1.25 * cell_size_ && cell_size_ <= 1.25 * fitted) return;
  try {
    std::vector<std::pair<NodeId, SpatialMeta>> entries;
    entries.reserve(metas_.size());
    FlatSet<NodeId> placed;
    placed.reserve(metas_.size());
    for (const NodeId id : order()) {
      const auto held = metas_.find(id);
      if (held != metas_.end() && placed.insert(id).second) entries.emplace_back(id, held->second);
    }
    if (entries.size() < metas_.size()) {
      const std::size_t listed = entries.size();
      for (const auto& [id, meta] : metas_) {
        if (!placed.contains(id)) entries.emplace_back(id, meta);
      }
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(listed), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    SpatialGrid refitted = filed(entries, entries.size(), fitted);
    refitted.rings_ = std::move(rings_);
    *this = std::move(refitted);
  } catch (const std::bad_alloc&) {
    // The cells of the current size answer the same, only slower; the next doubling tries again.
  }
}

namespace {

// Grows a full list ahead of a push_back, at the pace push_back itself would.
template <class T>
void make_room_for_one(std::vector<T>& list) {
  if (list.size() == list.capacity()) list.reserve(2 * list.size() + 1);
}

// The index rectangle a box is filed under, or none when it has more than 10000 cells (the box is
// then filed under its centroid's cell).
struct CellRange {
  std::int32_t lat0, lat1, lon0, lon1;
};
std::optional<CellRange> filed_range(const SpatialMeta& m, double size) {
  const CellRange range{cell_index(m.bbox_min_lat, size), cell_index(m.bbox_max_lat, size),
                        cell_index(m.bbox_min_lon, size), cell_index(m.bbox_max_lon, size)};
  const std::int64_t rows = static_cast<std::int64_t>(range.lat1) - range.lat0 + 1;
  const std::int64_t cols = static_cast<std::int64_t>(range.lon1) - range.lon0 + 1;
  if (rows <= 0 || cols <= 0) return std::nullopt;
  // Each side may reach 2^32 cells: compared by division, the product never overflows.
  if (static_cast<std::uint64_t>(rows) > kMaxFiledCells / static_cast<std::uint64_t>(cols)) return std::nullopt;
  return range;
}

// The one filed cell a nearest-first search offers the entry from: its centroid's, kept inside
// the filed rectangle (a mean can round past the largest vertex).
CellKey home_cell(const SpatialMeta& m, double size) {
  const CellKey centroid{cell_index(m.centroid_lat, size), cell_index(m.centroid_lon, size)};
  const std::optional<CellRange> range = filed_range(m, size);
  if (!range) return centroid;
  return CellKey{std::clamp(centroid.lat, range->lat0, range->lat1),
                 std::clamp(centroid.lon, range->lon0, range->lon1)};
}

bool within_world(const SpatialMeta& m) {
  return m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90 && m.bbox_min_lon >= -180 && m.bbox_max_lon <= 180;
}

// How far, in degrees of latitude, the hull of the box's arcs reaches past it; +inf over every
// longitude.
double hull_reach(const SpatialMeta& m) {
  const ArcHull hull = arc_hull(m);
  if (hull.every_lon) return std::numeric_limits<double>::infinity();
  const double reach = std::fmax(hull.max_lat - m.bbox_max_lat, m.bbox_min_lat - hull.min_lat);
  return std::isnan(reach) ? std::numeric_limits<double>::infinity() : reach;
}

}  // namespace

std::vector<CellKey> SpatialGrid::cells_of(const SpatialMeta& m, double size) {
  const std::optional<CellRange> range = filed_range(m, size);
  if (!range) return {CellKey{cell_index(m.centroid_lat, size), cell_index(m.centroid_lon, size)}};
  std::vector<CellKey> cells;
  cells.reserve(static_cast<std::size_t>((static_cast<std::int64_t>(range->lat1) - range->lat0 + 1) *
                                         (static_cast<std::int64_t>(range->lon1) - range->lon0 + 1)));
  for (std::int64_t i = range->lat0; i <= range->lat1; ++i) {
    for (std::int64_t j = range->lon0; j <= range->lon1; ++j) {
      cells.push_back(CellKey{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
    }
  }
  return cells;
}

std::uint64_t SpatialGrid::cell_count_of(const SpatialMeta& m, double size) {
  const std::optional<CellRange> range = filed_range(m, size);
  if (!range) return 1;
  return static_cast<std::uint64_t>((static_cast<std::int64_t>(range->lat1) - range->lat0 + 1) *
                                    (static_cast<std::int64_t>(range->lon1) - range->lon0 + 1));
}

bool SpatialGrid::filed_under(const SpatialMeta& m, double size, CellKey key) {
  const std::optional<CellRange> range = filed_range(m, size);
  if (!range) return key == CellKey{cell_index(m.centroid_lat, size), cell_index(m.centroid_lon, size)};
  return key.lat >= range->lat0 && key.lat <= range->lat1 && key.lon >= range->lon0 && key.lon <= range->lon1;
}

// True when the cells cannot place the box: it spans more cells than are filed, reaches past the
// range of latitudes and longitudes, or its arcs reach more than a cell past it (arc_hull.h).
bool SpatialGrid::unplaceable(const SpatialMeta& meta) {
  if (!within_world(meta) || !filed_range(meta, cell_size_).has_value()) return true;
  const double reach = hull_reach(meta);
  if (!(reach <= cell_size_)) return true;
  reach_ = std::max(reach_, reach);
  return false;
}

std::uint64_t SpatialGrid::entry_count() const {
  return (file_ ? file_->meta_count() - shadowed_.size() : 0) + metas_.size();
}

std::uint64_t SpatialGrid::occupied_cell_count() const { return (file_ ? file_->cell_count() : 0) + cells_.size(); }

// Files the id under the cells given, making every allocation before the first change.
void SpatialGrid::file_under_cells(NodeId id, const SpatialMeta& meta, std::span<const CellKey> keys) {
  const CellPoint point = cell_point(meta);
  std::vector<MemoryCell> fresh;
  for (CellKey key : keys) {
    auto cell = cells_.find(key);
    if (cell == cells_.end()) {
      fresh.push_back(MemoryCell{{id}, {point}});
    } else {
      make_room_for_one(cell->second.ids);
      make_room_for_one(cell->second.points);
    }
  }
  reserve_whole(cells_, cells_.size() + fresh.size());
  auto next_fresh = fresh.begin();
  for (CellKey key : keys) {
    auto cell = cells_.find(key);
    if (cell != cells_.end()) {
      cell->second.ids.push_back(id);
      cell->second.points.push_back(point);
    } else {
      cells_.emplace(key, std::move(*next_fresh++));
    }
  }
}

// Every allocation comes before the first change, so a MemoryError leaves the grid as it was (and
// a failed growth of an Abseil table would wreck it: common/safe_hash.h).
void SpatialGrid::insert(NodeId id, const SpatialMeta& meta) {
  const auto held = metas_.find(id);
  const std::vector<CellKey> old_cells =
      held == metas_.end() ? std::vector<CellKey>{} : cells_of(held->second, cell_size_);
  const bool shadows = file_ && !shadowed_.contains(id) && file_->meta(id);
  if (shadows) room_for_one(shadowed_);
  room_for_one(metas_);
  const bool wide = unplaceable(meta) && !std::binary_search(wide_.begin(), wide_.end(), id);
  if (wide) make_room_for_one(wide_);
  file_under_cells(id, meta, cells_of(meta, cell_size_));
  if (shadows) shadowed_.insert(id);
  if (wide) wide_.insert(std::lower_bound(wide_.begin(), wide_.end(), id), id);
  metas_[id] = meta;
  rings_.erase(id);
  // The cells of a node held already still list it with its old point: those listings read the
  // meta instead, as any listing without a point does.
  if (!old_cells.empty()) {
    const CellPoint now = cell_point(meta);
    for (CellKey key : old_cells) {
      auto cell = cells_.find(key);
      if (cell == cells_.end()) continue;
      for (std::size_t i = 0; i < cell->second.ids.size(); ++i) {
        if (cell->second.ids[i] == id && !(cell->second.points[i] == now)) {
          cell->second.points[i] = kNoPoint;
        }
      }
    }
  }
}

void SpatialGrid::remove(NodeId id) {
  rings_.erase(id);
  if (file_ && !shadowed_.contains(id) && file_->meta(id)) {
    room_for_one(shadowed_);
    shadowed_.insert(id);
  }
  auto wide = std::lower_bound(wide_.begin(), wide_.end(), id);
  if (wide != wide_.end() && *wide == id) wide_.erase(wide);
  auto found = metas_.find(id);
  if (found == metas_.end()) return;
  const SpatialMeta meta = found->second;
  metas_.erase(found);
  for (CellKey key : cells_of(meta, cell_size_)) {
    auto cell = cells_.find(key);
    if (cell == cells_.end()) continue;
    std::vector<NodeId>& ids = cell->second.ids;
    std::vector<CellPoint>& points = cell->second.points;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) continue;
      ids[kept] = ids[i];
      points[kept++] = points[i];
    }
    ids.resize(kept);
    points.resize(kept);
  }
}

void SpatialGrid::fill_metas(std::span<const NodeId> ids, std::vector<std::optional<SpatialMeta>>& out) const {
  if (!metas_.empty()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!out[i]) metas_.prefetch(ids[i]);
    }
  }
  std::vector<NodeId> from_file;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (out[i]) continue;
    if (auto found = metas_.find(ids[i]); found != metas_.end()) {
      out[i] = found->second;
    } else if (file_ && (shadowed_.empty() || !shadowed_.contains(ids[i]))) {
      from_file.push_back(ids[i]);
      at.push_back(i);
    }
  }
  if (from_file.empty()) return;
  std::vector<std::optional<SpatialMeta>> read(from_file.size());
  file_->metas(from_file, read);
  for (std::size_t i = 0; i < at.size(); ++i) out[at[i]] = read[i];
}

std::optional<SpatialMeta> SpatialGrid::meta(NodeId id) const {
  if (auto found = metas_.find(id); found != metas_.end()) return found->second;
  if (file_ && (shadowed_.empty() || !shadowed_.contains(id))) return file_->meta(id);
  return std::nullopt;
}

std::size_t SpatialGrid::cell_entries(std::span<const CellKey> keys, std::vector<NodeId>& ids,
                                      std::vector<std::optional<SpatialMeta>>& metas) const {
  std::vector<std::optional<std::uint64_t>> records(keys.size());
  std::uint64_t listed = 0;
  if (file_) {
    std::uint64_t cursor = 0;  // the keys ascend
    for (std::size_t i = 0; i < keys.size(); ++i) {
      records[i] = file_->find_cell(keys[i], cursor);
      if (records[i]) listed += file_->prefetch_entries(*records[i]);
    }
  }
  std::vector<const MemoryCell*> memory(keys.size(), nullptr);
  if (!cells_.empty()) {
    for (CellKey key : keys) cells_.prefetch(key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (const auto found = cells_.find(keys[i]); found != cells_.end()) {
        memory[i] = &found->second;
        listed += found->second.ids.size();
      }
    }
  }
  ids.reserve(ids.size() + static_cast<std::size_t>(listed));
  metas.reserve(metas.size() + static_cast<std::size_t>(listed));
  std::size_t known = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t first = ids.size();
    if (records[i]) file_->append_entries(*records[i], ids, metas);
    if (records[i] && !shadowed_.empty()) {
      std::size_t kept = first;
      for (std::size_t j = first; j < ids.size(); ++j) {
        if (shadowed_.contains(ids[j])) continue;
        ids[kept] = ids[j];
        metas[kept++] = metas[j];
      }
      ids.resize(kept);
      metas.resize(kept);
    }
    if (const MemoryCell* cell = memory[i]) {
      ids.insert(ids.end(), cell->ids.begin(), cell->ids.end());
      for (const CellPoint& p : cell->points) {
        if (std::isnan(p.lat)) {
          metas.emplace_back();
        } else {
          metas.emplace_back(SpatialMeta{p.lat, p.lon, p.lat, p.lon, p.lat, p.lon});
        }
      }
    }
    known += records[i] || memory[i] != nullptr ? 1 : 0;
  }
  return known;
}

std::vector<CellKey> SpatialGrid::occupied_cells_in(CellKey low, CellKey high) const {
  std::vector<CellKey> keys;
  const auto inside = [&](CellKey k) {
    return k.lat >= low.lat && k.lat <= high.lat && k.lon >= low.lon && k.lon <= high.lon;
  };
  for (const auto& [key, cell] : cells_) {
    if (inside(key)) keys.push_back(key);
  }
  if (file_) {
    for (std::uint64_t i = file_->lower_cell(CellKey{low.lat, std::numeric_limits<std::int32_t>::min()});
         i < file_->cell_count(); ++i) {
      const CellKey key = file_->cell_key(i);
      if (key.lat > high.lat) break;
      if (inside(key)) keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

template <class Keep>
void SpatialGrid::collect_listed(std::span<const NodeId> ids, std::vector<std::optional<SpatialMeta>>& metas,
                                 GridHits& out, const Keep& keep) const {
  fill_metas(ids, metas);
  out.ids.reserve(out.ids.size() + ids.size());
  out.metas.reserve(out.metas.size() + ids.size());
  // A box with extent is filed under every cell it covers: it is tested (its hull worked out) at
  // its first listing only. A point lies in one cell.
  FlatSet<NodeId> boxes;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!metas[i]) continue;
    const SpatialMeta& m = *metas[i];
    const bool point = m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon;
    if (!point && !boxes.insert(ids[i]).second) continue;
    if (!keep(m)) continue;
    out.ids.push_back(ids[i]);
    out.metas.push_back(m);
  }
}

template <class Keep>
void SpatialGrid::collect_wide(GridHits& out, const Keep& keep) const {
  std::vector<std::optional<SpatialMeta>> metas(wide_.size());
  collect_listed(wide_, metas, out, keep);
  keep_first_of_each(out);
}

std::vector<CellKey> SpatialGrid::box_cells(CellKey low, CellKey high) const {
  if (low.lat > high.lat || low.lon > high.lon) return {};
  const std::uint64_t occupied = occupied_cell_count();
  const std::uint64_t rows = static_cast<std::uint64_t>(static_cast<std::int64_t>(high.lat) - low.lat + 1);
  const std::uint64_t cols = static_cast<std::uint64_t>(static_cast<std::int64_t>(high.lon) - low.lon + 1);
  if (rows > occupied || cols > occupied / rows) return occupied_cells_in(low, high);
  std::vector<CellKey> cells;
  cells.reserve(static_cast<std::size_t>(rows * cols));
  for (std::int64_t i = low.lat; i <= high.lat; ++i) {
    for (std::int64_t j = low.lon; j <= high.lon; ++j) {
      cells.push_back(CellKey{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
    }
  }
  return cells;
}

template <class Keep>
void SpatialGrid::collect_box(double min_lat, double min_lon, double max_lat, double max_lon, GridHits& out,
                              const Keep& keep) const {
  const CellKey low{cell_index(min_lat, cell_size_), cell_index(min_lon, cell_size_)};
  const CellKey high{cell_index(max_lat, cell_size_), cell_index(max_lon, cell_size_)};
  std::vector<NodeId> listed;
  std::vector<std::optional<SpatialMeta>> metas;
  cell_entries(box_cells(low, high), listed, metas);
  collect_listed(listed, metas, out, keep);
}

GridHits SpatialGrid::query_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const {
  GridHits out;
  if (metas_.empty() && !file_) return out;
  const auto keep = [&](const SpatialMeta& m) { return box_meets(m, min_lat, min_lon, max_lat, max_lon); };
  collect_box(min_lat, min_lon, max_lat, max_lon, out, keep);
  collect_wide(out, keep);
  return out;
}

GridHits SpatialGrid::query_around(double lat, double lon, double dlat, double dlon) const {
  GridHits out;
  if (metas_.empty() && !file_) return out;
  const double min_lat = lat - dlat;
  const double max_lat = lat + dlat;
  dlon = std::max(dlon, cap_half_width(lat, dlat));
  const bool every_lon = !(dlon < 180) || !(min_lat > -90 && max_lat < 90);
  // Distances read latitudes past the poles their own way: the exact test decides those.
  const bool off_world = !(std::fabs(lat) <= 90);
  // A node is kept when the hull of its arcs meets the region.
  const auto keep = [&](const SpatialMeta& m) {
    if (off_world || !(m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90)) return true;
    // A point has no arcs: its hull is its box.
    const bool point = m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon;
    const ArcHull hull =
        point ? ArcHull{m.bbox_min_lat, m.bbox_max_lat, m.bbox_min_lon, m.bbox_max_lon, false} : arc_hull(m);
    return max_lat >= hull.min_lat && hull.max_lat >= min_lat &&
           (every_lon || hull.every_lon || lon_spans_meet(hull.min_lon, hull.max_lon, lon - dlon, 2 * dlon));
  };
  // The cells hold boxes within -180..180 whose hulls reach at most reach_ past them (the rest are
  // wide).
  const double low = min_lat - reach_;
  const double high = max_lat + reach_;
  if (off_world) {
    collect_box(-90, -180, 90, 180, out, keep);
  } else if (every_lon) {
    collect_box(low, -180, high, 180, out, keep);
  } else {
    // The span brought into -180..180, and its part past either end from the other end.
    double centre = std::fmod(lon + 180, 360.0);
    if (centre < 0) centre += 360;
    centre -= 180;
    collect_box(low, std::max(centre - dlon, -180.0), high, std::min(centre + dlon, 180.0), out, keep);
    if (centre - dlon < -180) collect_box(low, centre - dlon + 360, high, 180, out, keep);
    if (centre + dlon > 180) collect_box(low, -180, high, centre + dlon - 360, out, keep);
  }
  collect_wide(out, keep);
  return out;
}

GridHits SpatialGrid::query_point(double lat, double lon) const {
  const CellKey home{cell_index(lat, cell_size_), cell_index(lon, cell_size_)};
  const auto keep = [&](const SpatialMeta& m) {
    return m.bbox_max_lon >= lon && lon >= m.bbox_min_lon && m.bbox_min_lat <= lat && lat <= m.bbox_max_lat;
  };
  // The 3 x 3 cells around the point's, in the order a query meets them; those past the i32 range
  // do not exist.
  std::vector<CellKey> around;
  for (std::int64_t i = home.lat - 1; i <= home.lat + 1; ++i) {
    for (std::int64_t j = home.lon - 1; j <= home.lon + 1; ++j) {
      if (i >= INT32_MIN && i <= INT32_MAX && j >= INT32_MIN && j <= INT32_MAX) {
        around.push_back(CellKey{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
      }
    }
  }
  GridHits out;
  if (!wide_.empty()) {
    // A wide box may be filed under another cell only: every cell is read.
    std::vector<NodeId> listed;
    std::vector<std::optional<SpatialMeta>> metas;
    cell_entries(around, listed, metas);
    collect_listed(listed, metas, out, keep);
    collect_wide(out, keep);
    return out;
  }
  // A box holding the point is filed under the point's own cell, and each id keeps its place
  // relative to the others in every cell that lists both: the answer is the point's cell's ids that
  // pass, in that order, moved before it where their box is also filed under a cell met earlier.
  std::vector<NodeId> listed;
  std::vector<std::optional<SpatialMeta>> found;
  cell_entries(std::span<const CellKey>(&home, 1), listed, found);
  fill_metas(listed, found);
  std::vector<std::pair<std::size_t, std::size_t>> first_met;  // (cell, index in listed)
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!found[i] || !keep(*found[i])) continue;
    std::size_t cell = 0;
    while (cell < around.size() && !filed_under(*found[i], cell_size_, around[cell])) ++cell;
    first_met.emplace_back(cell, i);
  }
  std::stable_sort(first_met.begin(), first_met.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [cell, i] : first_met) {
    out.ids.push_back(listed[i]);
    out.metas.push_back(*found[i]);
  }
  keep_first_of_each(out);
  return out;
}

double SpatialGrid::cell_lower_bound(const KnnSearch& search, CellKey key) const {
  const double lat_lo = key.lat * cell_size_;
  const double lat_hi = (key.lat + 1.0) * cell_size_;
  const double lon_lo = key.lon * cell_size_;
  const double lon_hi = (key.lon + 1.0) * cell_size_;
  const double dlon = min_wrapped(gap(search.lon(), lon_lo, lon_hi), reach(search.lon(), lon_lo, lon_hi));
  const double cos_floor = min_cos(std::min(search.lat(), lat_lo), std::max(search.lat(), lat_hi));
  return lower_bound_metres(gap(search.lat(), lat_lo, lat_hi), dlon, cos_floor);
}

void SpatialGrid::knn_visit_cell(KnnSearch& search, CellKey key, double bound) const {
  std::vector<NodeId> ids;
  std::vector<std::optional<SpatialMeta>> found;
  if (cell_entries(std::span<const CellKey>(&key, 1), ids, found) == 0) return;
  const bool beyond = std::isfinite(bound) && cell_lower_bound(search, key) > bound;
  // Each entry is offered from the cell of its centroid only: once, and never from a cell whose
  // bound says nothing about its centroid. Entries past +-90/+-180 are offered by knn_search.
  fill_metas(ids, found);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NodeId id = ids[i];
    const std::optional<SpatialMeta>& m = found[i];
    if (!m || !within_world(*m) || home_cell(*m, cell_size_) != key) continue;
    search.count(1);
    if (!beyond && !surely_farther(search, m->centroid_lat, m->centroid_lon)) {
      search.offer(vincenty_distance(search.lat(), search.lon(), m->centroid_lat, m->centroid_lon), id);
    }
  }
}

double SpatialGrid::ring_margin(const KnnSearch& search, std::int64_t cx, std::int64_t cy, std::int64_t r) const {
  const double size = cell_size_;
  const double lat_lo = static_cast<double>(cx - r) * size;
  const double lat_hi = static_cast<double>(cx + r + 1) * size;
  const double lon_lo = static_cast<double>(cy - r) * size;
  const double lon_hi = static_cast<double>(cy + r + 1) * size;
  const double lat_margin = kMetresPerDegree * std::min(search.lat() - lat_lo, lat_hi - search.lat());
  // Beyond the square's longitudes, within its latitudes: both sides, the shorter way round, for
  // longitudes in -180..180.
  double dlon = 180;
  if (lon_hi <= 180) dlon = std::min({dlon, wrapped(lon_hi - search.lon()), wrapped(180 - search.lon())});
  if (lon_lo >= -180) dlon = std::min({dlon, wrapped(search.lon() - lon_lo), wrapped(search.lon() + 180)});
  const double lon_margin = lower_bound_metres(0, dlon, min_cos(lat_lo, lat_hi));
  return std::min(lat_margin, lon_margin);
}

std::vector<std::pair<std::int64_t, CellKey>> SpatialGrid::occupied_from_ring(std::int64_t cx, std::int64_t cy,
                                                                              std::int64_t first) const {
  std::vector<std::pair<std::int64_t, CellKey>> occupied;
  const auto add = [&](CellKey key) {
    const std::int64_t ring = ring_of(key, cx, cy);
    if (ring >= first) occupied.emplace_back(ring, key);
  };
  for (const auto& [key, cell] : cells_) add(key);
  if (file_) {
    for (std::uint64_t i = 0; i < file_->cell_count(); ++i) add(file_->cell_key(i));
  }
  std::sort(occupied.begin(), occupied.end());
  occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
  return occupied;
}

void SpatialGrid::knn_search(KnnSearch& search) const {
  const std::int64_t cx = cell_index(search.lat(), cell_size_);
  const std::int64_t cy = cell_index(search.lon(), cell_size_);
  const std::uint64_t total = entry_count();
  const std::uint64_t occupied_count = occupied_cell_count();
  // Stops after ring r: the k nearest are settled, or every entry was examined.
  const auto done_after = [&](std::int64_t r) {
    return (search.full() && ring_margin(search, cx, cy, r) >= search.bound()) || search.examined() >= total;
  };
  // Entries past +-90/+-180 lie where no ring's margin speaks of them (they are all wide).
  for (NodeId id : wide_) {
    const std::optional<SpatialMeta> m = meta(id);
    if (!m || within_world(*m)) continue;
    search.count(1);
    search.offer(vincenty_distance(search.lat(), search.lon(), m->centroid_lat, m->centroid_lon), id);
  }
  // Nor does any margin hold around a query point past them: every occupied cell is visited.
  if (!(std::fabs(search.lat()) <= 90 && std::fabs(search.lon()) <= 180)) {
    for (const auto& [ring, key] : occupied_from_ring(cx, cy, 0)) {
      knn_visit_cell(search, key, std::numeric_limits<double>::infinity());
    }
    return;
  }
  // Near rings cell by cell, while a ring has fewer cells than the grid has occupied ones.
  std::int64_t r = 0;
  for (; static_cast<std::uint64_t>(r == 0 ? 1 : 8 * r) <= occupied_count; ++r) {
    const double bound = search.bound();
    const auto visit = [&](std::int64_t i, std::int64_t j) {
      if (i < INT32_MIN || i > INT32_MAX || j < INT32_MIN || j > INT32_MAX) return;
      knn_visit_cell(search, CellKey{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)}, bound);
    };
    if (r == 0) {
      visit(cx, cy);
    } else {
      for (std::int64_t y = cy - r; y <= cy + r; ++y) {
        visit(cx - r, y);
        visit(cx + r, y);
      }
      for (std::int64_t x = cx - r + 1; x <= cx + r - 1; ++x) {
        visit(x, cy - r);
        visit(x, cy + r);
      }
    }
    if (done_after(r)) return;
  }
  // Farther out only the occupied cells, ring by ring: empty rings cost nothing however sparse
  // the grid is, so the walk needs no cap on the ring count.
  const std::vector<std::pair<std::int64_t, CellKey>> occupied = occupied_from_ring(cx, cy, r);
  std::size_t next = 0;
  std::int64_t last = r - 1;  // the last ring the walk stood on
  while (next < occupied.size()) {
    const std::int64_t ring = occupied[next].first;
    // The rings in between hold nothing: the heap and the counter stay, the margin only grows.
    if (ring > last + 1 && done_after(ring - 1)) return;
    const double bound = search.bound();
    for (; next < occupied.size() && occupied[next].first == ring; ++next)
      knn_visit_cell(search, occupied[next].second, bound);
    if (done_after(ring)) return;
    last = ring;
  }
}

void SpatialGrid::set_rings(NodeId id, std::vector<Shape> shapes) { rings_[id] = std::move(shapes); }

const std::vector<Shape>* SpatialGrid::cached_rings(NodeId id) const {
  auto found = rings_.find(id);
  return found == rings_.end() ? nullptr : &found->second;
}

CachedRingHit SpatialGrid::point_in_cached_polygons(NodeId id, double lat, double lon) const {
  const std::vector<Shape>* shapes = cached_rings(id);
  if (shapes == nullptr) return CachedRingHit::NotCached;
  for (const Shape& shape : *shapes) {
    if (shape_contains_point(shape, lat, lon)) return CachedRingHit::Inside;
  }
  return CachedRingHit::Outside;
}

}  // namespace varnoke
