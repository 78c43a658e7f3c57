#include "geo/grid_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/coding.h"
#include "common/error.h"

namespace varnoke {
namespace {

constexpr std::string_view kMagic = "VRGRID01";
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kMetaAt = 24;
constexpr std::uint64_t kMetaSize = 56;
constexpr std::uint64_t kCellSize = 20;
constexpr double kNotPoint = std::numeric_limits<double>::quiet_NaN();

// A meta whose centroid and corners are one point, bit for bit: the point alone gives it back.
bool is_point(const SpatialMeta& m) {
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  return same(m.centroid_lat, m.bbox_min_lat) && same(m.centroid_lat, m.bbox_max_lat) &&
         same(m.centroid_lon, m.bbox_min_lon) && same(m.centroid_lon, m.bbox_max_lon);
}

void put_meta(std::string& out, NodeId id, const SpatialMeta& m) {
  put_u64(out, id);
  for (double v : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon}) {
    put_f64(out, v);
  }
}

}  // namespace

std::shared_ptr<const GridFile> GridFile::open(const std::string& path) {
  std::shared_ptr<GridFile> file(new GridFile());
  try {
    file->mapped_ = MappedFile::open(path);
  } catch (const IoError&) {
    return nullptr;
  }
  file->bytes_ = file->mapped_.bytes();
  if (!file->parse()) return nullptr;
  return file;
}

std::shared_ptr<const GridFile> GridFile::from_bytes(std::string bytes) {
  std::shared_ptr<GridFile> file(new GridFile());
  file->owned_ = std::move(bytes);
  file->bytes_ = file->owned_;
  if (!file->parse()) return nullptr;
  return file;
}

// Every size is checked against what remains, so no sum can wrap past 2^64 and pass.
bool GridFile::parse() {
  const std::uint64_t size = bytes_.size();
  if (size < kMetaAt || bytes_.substr(0, kMagic.size()) != kMagic) return false;
  if (read_u32_at(bytes_, 8) != kVersion) return false;
  cell_size_ = load_f64(bytes_.data() + 12);
  n_ = read_u32_at(bytes_, 20);
  const std::uint64_t c_count_at = kMetaAt + kMetaSize * n_;
  if (c_count_at + 4 > size) return false;
  c_ = read_u32_at(bytes_, c_count_at);
  cells_at_ = c_count_at + 4;
  const std::uint64_t len_at = cells_at_ + kCellSize * c_;
  if (len_at + 8 > size) return false;
  ids_len_ = read_u64_at(bytes_, len_at);
  ids_at_ = len_at + 8;
  if (!(ids_len_ <= size - ids_at_ && cells_are_chained() && metas_ascend())) return false;
  // Node ids are hashes spread evenly over the u64 range: with about one run per record, a run
  // holds one or two records on average, however many the file has.
  guide_ = RunGuide(n_, 1, [&](std::uint64_t i) { return record_id(i); });
  return index_slots();
}

// The binary search of the meta records needs them strictly ascending.
bool GridFile::metas_ascend() const {
  for (std::uint64_t i = 1; i < n_; ++i) {
    if (load_u64(bytes_.data() + kMetaAt + kMetaSize * (i - 1)) >= load_u64(bytes_.data() + kMetaAt + kMetaSize * i)) {
      return false;
    }
  }
  return true;
}

// Each node is listed under exactly the cells its meta is filed under: every listed id has a meta
// record covering its cell, and no node is listed more often than its meta has cells. With as many
// ids as the metas have cells, no node is then listed less often either. A damaged id, cell key or
// meta would otherwise lose its node silently (an id changed into another node of the same cell
// hides the node it named). The cells chain through the whole id area (cells_are_chained), so
// every slot is met once.
bool GridFile::index_slots() {
  std::vector<std::uint32_t> unlisted(n_);  // per meta record, the cells that have yet to list it
  std::uint64_t filed = 0;
  for (std::uint64_t i = 0; i < n_; ++i) {
    unlisted[i] = static_cast<std::uint32_t>(SpatialGrid::cell_count_of(meta_at(i), cell_size_));
    filed += unlisted[i];
  }
  if (filed != ids_len_ / 8 || ids_len_ % 8 != 0) return false;
  slot_points_.assign(ids_len_ / 8, SlotPoint{kNotPoint, kNotPoint});
  for (std::uint64_t c = 0; c < c_; ++c) {
    const CellKey key = cell_key(c);
    const char* record = bytes_.data() + cells_at_ + kCellSize * c;
    const std::uint64_t first = load_u64(record + 8) / 8;
    const std::uint32_t count = load_u32(record + 16);
    for (std::uint64_t slot = first; slot < first + count; ++slot) {
      const std::optional<std::uint64_t> at = record_of(load_u64(bytes_.data() + ids_at_ + 8 * slot));
      if (!at || unlisted[*at] == 0) return false;
      --unlisted[*at];
      const SpatialMeta listed = meta_at(*at);
      if (!SpatialGrid::filed_under(listed, cell_size_, key)) return false;
      if (is_point(listed)) slot_points_[slot] = SlotPoint{listed.centroid_lat, listed.centroid_lon};
    }
  }
  return true;
}

// The cell records must be sorted and their id lists must follow each other through the whole id
// area: a damaged record would otherwise silently hide the ids of its cell.
bool GridFile::cells_are_chained() const {
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < c_; ++i) {
    const char* record = bytes_.data() + cells_at_ + kCellSize * i;
    if (i > 0 && !(cell_key(i - 1) < cell_key(i))) return false;
    if (load_u64(record + 8) != next) return false;
    next += 8 * static_cast<std::uint64_t>(load_u32(record + 16));
  }
  return next == ids_len_;
}

NodeId GridFile::record_id(std::uint64_t index) const { return load_u64(bytes_.data() + kMetaAt + kMetaSize * index); }

// The records ascend (checked at the open): a binary search within the id's run finds it.
std::optional<std::uint64_t> GridFile::find_in_run(NodeId id, std::uint64_t lo, std::uint64_t hi) const {
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const NodeId at = record_id(mid);
    if (at == id) return mid;
    if (at < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

SpatialMeta GridFile::meta_at(std::uint64_t index) const {
  const char* record = bytes_.data() + kMetaAt + kMetaSize * index;
  return SpatialMeta{load_f64(record + 8),  load_f64(record + 16), load_f64(record + 24),
                     load_f64(record + 32), load_f64(record + 40), load_f64(record + 48)};
}

std::optional<std::uint64_t> GridFile::record_of(NodeId id) const {
  const std::uint64_t run = guide_.run_of(id);
  return find_in_run(id, guide_.first(run), guide_.end(run));
}

std::optional<SpatialMeta> GridFile::meta(NodeId id) const {
  const std::optional<std::uint64_t> at = record_of(id);
  return at ? std::optional<SpatialMeta>(meta_at(*at)) : std::nullopt;
}

void GridFile::metas(std::span<const NodeId> ids, std::span<std::optional<SpatialMeta>> out) const {
  // The guide entries, then the first record of each run, are asked for before any is read.
  for (NodeId id : ids) guide_.prefetch(id);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t run = guide_.run_of(ids[i]);
    runs[i] = {guide_.first(run), guide_.end(run)};
    if (runs[i].first < runs[i].second) __builtin_prefetch(bytes_.data() + kMetaAt + kMetaSize * runs[i].first);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::uint64_t> at = find_in_run(ids[i], runs[i].first, runs[i].second);
    out[i] = at ? std::optional<SpatialMeta>(meta_at(*at)) : std::nullopt;
  }
}

std::pair<NodeId, SpatialMeta> GridFile::meta_record(std::uint64_t index) const {
  const char* record = bytes_.data() + kMetaAt + kMetaSize * index;
  return {load_u64(record), SpatialMeta{load_f64(record + 8), load_f64(record + 16), load_f64(record + 24),
                                        load_f64(record + 32), load_f64(record + 40), load_f64(record + 48)}};
}

CellKey GridFile::cell_key(std::uint64_t index) const {
  const char* record = bytes_.data() + cells_at_ + kCellSize * index;
  return CellKey{static_cast<std::int32_t>(load_u32(record)), static_cast<std::int32_t>(load_u32(record + 4))};
}

std::uint64_t GridFile::lower_cell(CellKey key) const { return lower_cell_between(key, 0, c_); }

std::uint64_t GridFile::lower_cell_between(CellKey key, std::uint64_t lo, std::uint64_t hi) const {
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (cell_key(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Steps of 1, 2, 4, ... from `from` until a key not below `key`, then halving within the last step.
std::uint64_t GridFile::lower_cell_from(CellKey key, std::uint64_t from) const {
  from = std::min(from, c_);
  std::uint64_t lo = from;
  std::uint64_t hi = from;
  for (std::uint64_t step = 1; hi < c_ && cell_key(hi) < key; step *= 2) {
    lo = hi + 1;
    hi = from + step;
  }
  return lower_cell_between(key, lo, std::min(hi, c_));
}

std::optional<std::uint64_t> GridFile::find_cell(CellKey key, std::uint64_t& cursor) const {
  cursor = lower_cell_from(key, cursor);
  if (cursor >= c_ || cell_key(cursor) != key) return std::nullopt;
  return cursor;
}

std::uint64_t GridFile::prefetch_entries(std::uint64_t index) const {
  constexpr std::uint64_t kLine = 64;
  constexpr std::uint64_t kMaxLines = 8;  // a crowded cell's first lines; the rest stream in
  const char* record = bytes_.data() + cells_at_ + kCellSize * index;
  const std::uint64_t first = load_u64(record + 8) / 8;
  const std::uint64_t count = load_u32(record + 16);
  const char* ids = bytes_.data() + ids_at_ + 8 * first;
  const char* points = reinterpret_cast<const char*>(slot_points_.data() + first);
  for (std::uint64_t at = 0; at < std::min(8 * count, kLine * kMaxLines); at += kLine) __builtin_prefetch(ids + at);
  for (std::uint64_t at = 0; at < std::min(sizeof(SlotPoint) * count, kLine * kMaxLines); at += kLine) {
    __builtin_prefetch(points + at);
  }
  return count;
}

void GridFile::append_entries(std::uint64_t index, std::vector<NodeId>& ids,
                              std::vector<std::optional<SpatialMeta>>& metas) const {
  const char* record = bytes_.data() + cells_at_ + kCellSize * index;
  // The open checked that the lists chain through the id area: every slot lies inside it.
  const std::uint64_t first = load_u64(record + 8) / 8;
  const std::uint32_t count = load_u32(record + 16);
  for (std::uint64_t slot = first; slot < first + count; ++slot) {
    ids.push_back(load_u64(bytes_.data() + ids_at_ + 8 * slot));
    const SlotPoint& p = slot_points_[slot];
    if (std::isnan(p.lat)) {
      metas.emplace_back();
    } else {
      metas.emplace_back(SpatialMeta{p.lat, p.lon, p.lat, p.lon, p.lat, p.lon});
    }
  }
}

void encode_grid(const SpatialGrid& grid, std::string& out) {
  std::vector<std::pair<NodeId, SpatialMeta>> metas(grid.memory_metas().begin(), grid.memory_metas().end());
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<CellKey, const std::vector<NodeId>*>> cells;
  cells.reserve(grid.memory_cells().size());
  for (const auto& [key, cell] : grid.memory_cells()) cells.emplace_back(key, &cell.ids);
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  out.append(kMagic);
  put_u32(out, kVersion);
  put_f64(out, grid.cell_size());
  put_u32(out, static_cast<std::uint32_t>(metas.size()));
  for (const auto& [id, meta] : metas) put_meta(out, id, meta);
  put_u32(out, static_cast<std::uint32_t>(cells.size()));
  std::uint64_t offset = 0;
  for (const auto& [key, ids] : cells) {
    put_u32(out, static_cast<std::uint32_t>(key.lat));
    put_u32(out, static_cast<std::uint32_t>(key.lon));
    put_u64(out, offset);
    put_u32(out, static_cast<std::uint32_t>(ids->size()));
    offset += 8 * ids->size();
  }
  put_u64(out, offset);
  for (const auto& [key, ids] : cells) {
    for (NodeId id : *ids) put_u64(out, id);
  }
}

}  // namespace varnoke
