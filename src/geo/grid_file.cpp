#include "geo/grid_file.h"

#include <algorithm>
#include <cstring>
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
  return ids_len_ <= size - ids_at_ && cells_are_chained() && metas_ascend() && ids_match_metas();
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
// record covering its cell, and the lists hold as many ids as the metas have cells. A damaged id,
// cell key or meta would otherwise lose its node silently.
bool GridFile::ids_match_metas() const {
  std::uint64_t filed = 0;
  for (std::uint64_t i = 0; i < n_; ++i) filed += SpatialGrid::cell_count_of(meta_record(i).second, cell_size_);
  if (filed != ids_len_ / 8 || ids_len_ % 8 != 0) return false;
  std::vector<NodeId> ids;
  for (std::uint64_t c = 0; c < c_; ++c) {
    const CellKey key = cell_key(c);
    ids.clear();
    cell_ids(key, ids);
    for (NodeId id : ids) {
      const std::optional<SpatialMeta> listed = meta(id);
      if (!listed || !SpatialGrid::filed_under(*listed, cell_size_, key)) return false;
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

// Node ids are hashes spread evenly over the u64 range (spread_search.h). The records ascend
// (checked at the open), so the search finds every id they hold.
void GridFile::advance(SpreadSearch& search) const {
  const std::uint64_t index = search.next();
  search.narrow(index, load_u64(bytes_.data() + kMetaAt + kMetaSize * index));
}

SpatialMeta GridFile::meta_at(std::uint64_t index) const {
  const char* record = bytes_.data() + kMetaAt + kMetaSize * index;
  return SpatialMeta{load_f64(record + 8),  load_f64(record + 16), load_f64(record + 24),
                     load_f64(record + 32), load_f64(record + 40), load_f64(record + 48)};
}

std::optional<SpatialMeta> GridFile::meta(NodeId id) const {
  SpreadSearch search(id, n_);
  while (!search.over()) advance(search);
  return search.found ? std::optional<SpatialMeta>(meta_at(*search.found)) : std::nullopt;
}

void GridFile::metas(std::span<const NodeId> ids, std::span<std::optional<SpatialMeta>> out) const {
  std::vector<SpreadSearch> searches;
  searches.reserve(ids.size());
  for (NodeId id : ids) searches.emplace_back(id, n_);
  // One probe of every open search per round, each reading what the round before asked the cache
  // to load.
  for (bool open = true; open;) {
    open = false;
    for (const SpreadSearch& search : searches) {
      if (search.over()) continue;
      __builtin_prefetch(bytes_.data() + kMetaAt + kMetaSize * search.next());
    }
    for (SpreadSearch& search : searches) {
      if (search.over()) continue;
      advance(search);
      open = open || !search.over();
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out[i] = searches[i].found ? std::optional<SpatialMeta>(meta_at(*searches[i].found)) : std::nullopt;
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

std::uint64_t GridFile::lower_cell(CellKey key) const {
  std::uint64_t lo = 0;
  std::uint64_t hi = c_;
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

bool GridFile::cell_ids(CellKey key, std::vector<NodeId>& out) const {
  const std::uint64_t index = lower_cell(key);
  if (index >= c_ || cell_key(index) != key) return false;
  const char* record = bytes_.data() + cells_at_ + kCellSize * index;
  const std::uint64_t offset = load_u64(record + 8);
  const std::uint32_t count = load_u32(record + 16);
  for (std::uint64_t m = 0; m < count; ++m) {
    if (offset > ids_len_ || (ids_len_ - offset) / 8 <= m) break;
    out.push_back(load_u64(bytes_.data() + ids_at_ + offset + 8 * m));
  }
  return true;
}

void encode_grid(const SpatialGrid& grid, std::string& out) {
  std::vector<std::pair<NodeId, SpatialMeta>> metas(grid.memory_metas().begin(), grid.memory_metas().end());
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<CellKey, const std::vector<NodeId>*>> cells;
  cells.reserve(grid.memory_cells().size());
  for (const auto& [key, ids] : grid.memory_cells()) cells.emplace_back(key, &ids);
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
