#include "geo/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../common/failing_allocations.h"
#include "common/coding.h"
#include "geo/grid_file.h"

namespace varnoke {
namespace {

SpatialMeta point(double lat, double lon) { return SpatialMeta{lat, lon, lat, lon, lat, lon}; }
SpatialMeta box(double lat0, double lon0, double lat1, double lon1) {
  return SpatialMeta{(lat0 + lat1) / 2, (lon0 + lon1) / 2, lat0, lon0, lat1, lon1};
}

// query_around over km/111 degrees of latitude around the point and that divided by
// max(|cos lat|, 0.01) of longitude.
std::vector<NodeId> within_km(const SpatialGrid& grid, double lat, double lon, double km) {
  const double dlat = km / 111;
  return grid.query_around(lat, lon, dlat, dlat / std::max(std::fabs(std::cos(lat * std::numbers::pi / 180)), 0.01))
      .ids;
}

std::vector<NodeId> ids_of(const SpatialGrid& grid, CellKey key) {
  std::vector<NodeId> ids;
  std::vector<std::optional<SpatialMeta>> metas;
  grid.cell_entries(std::span<const CellKey>(&key, 1), ids, metas);
  return ids;
}

TEST(SpatialGridBuild, CellSizeFollowsTheExtentAndCount) {
  EXPECT_EQ(SpatialGrid::build({}).cell_size(), 0.01);
  const std::vector<std::pair<NodeId, SpatialMeta>> one = {{1, point(5, 5)}};
  EXPECT_EQ(SpatialGrid::build(one).cell_size(), 0.0005);
  std::vector<std::pair<NodeId, SpatialMeta>> spread;  // 400 entries over 10 degrees
  for (int i = 0; i < 400; ++i) spread.emplace_back(i, point((i % 20) * 10.0 / 19, (i / 20) * 10.0 / 19));
  EXPECT_DOUBLE_EQ(SpatialGrid::build(spread).cell_size(), 1.0);
  const std::vector<std::pair<NodeId, SpatialMeta>> wide = {
      {1, point(0, 0)}, {2, point(90, 0)}, {3, point(0, 1)}, {4, point(1, 1)}};
  EXPECT_EQ(SpatialGrid::build(wide).cell_size(), 1.0);
}

TEST(SpatialGridCells, FloorIndicesRectanglesAndTheCentroidFallback) {
  EXPECT_EQ(cell_index(-0.2, 0.5), -1);
  EXPECT_EQ(cell_index(0.2, 0.5), 0);
  EXPECT_EQ(cell_index(std::nan(""), 0.5), 0);
  EXPECT_EQ(cell_index(1e300, 0.5), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(cell_index(-1e300, 0.5), std::numeric_limits<std::int32_t>::min());
  const std::vector<CellKey> four = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  EXPECT_EQ(SpatialGrid::cells_of(box(0, 0, 0.9, 0.9), 0.5), four);
  // 101 x 100 cells: filed under the centroid's cell only.
  const std::vector<CellKey> centroid = {{50, 49}};
  EXPECT_EQ(SpatialGrid::cells_of(box(0, 0, 100.5, 99.5), 1.0), centroid);
}

TEST(SpatialGridUpkeep, InsertFilesEveryTimeAndRemoveTakesEveryOccurrence) {
  SpatialGrid grid =
      SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>{{1, point(0.1, 0.1)}, {2, point(0.3, 0.3)}});
  grid.insert(7, point(0.25, 0.25));
  grid.insert(7, point(0.25, 0.25));
  const CellKey cell{cell_index(0.25, grid.cell_size()), cell_index(0.25, grid.cell_size())};
  EXPECT_EQ(ids_of(grid, cell), (std::vector<NodeId>{2, 7, 7}));
  grid.remove(7);
  EXPECT_EQ(ids_of(grid, cell), (std::vector<NodeId>{2}));
  EXPECT_FALSE(grid.meta(7));
  grid.remove(42);  // unknown: nothing changes
  EXPECT_EQ(grid.entry_count(), 2u);
}

// A point put again elsewhere without a remove is found where it now lies, never where its old
// cell still lists it.
TEST(SpatialGridUpkeep, APointInsertedAgainIsFoundOnlyWhereItNowLies) {
  SpatialGrid grid =
      SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>{{1, point(0.1, 0.1)}, {2, point(5, 5)}});
  grid.insert(7, point(0.2, 0.2));
  grid.insert(7, point(5.1, 5.1));
  EXPECT_EQ(grid.query_around(0.2, 0.2, 0.05, 0.05).ids, (std::vector<NodeId>{}));
  EXPECT_EQ(grid.query_around(5.1, 5.1, 0.05, 0.05).ids, (std::vector<NodeId>{7}));
  const std::vector<SpatialMeta> now = {point(5.1, 5.1)};
  EXPECT_EQ(grid.query_around(5.1, 5.1, 0.05, 0.05).metas, now);
}

// An insert whose allocation fails leaves the grid as it was, and the grid takes the insert once
// memory returns: cells of points, of a box over several cells and of a box too wide to file.
TEST(SpatialGridUpkeep, AnInsertThatRunsOutOfMemoryLeavesTheGridAsItWas) {
  std::vector<std::pair<NodeId, SpatialMeta>> start;
  for (NodeId id = 1; id <= 40; ++id) start.emplace_back(id, point(0.01 * id, 0.02 * id));
  SpatialGrid grid = SpatialGrid::build(start);
  SpatialGrid whole = SpatialGrid::build(start);
  const std::vector<std::pair<NodeId, SpatialMeta>> puts = {
      {100, point(0.05, 0.05)}, {101, box(0.1, 0.1, 0.3, 0.4)}, {102, box(-80, -170, 80, 170)}, {5, point(0.7, 0.7)}};
  for (NodeId id = 200; id < 260; ++id) {
    const std::pair<NodeId, SpatialMeta> put{id, point(0.003 * id, 0.001 * id)};
    const std::vector<std::pair<NodeId, SpatialMeta>>& batch = id == 200 ? puts : std::vector{put};
    for (const auto& [node, meta] : batch) {
      whole.insert(node, meta);
      for (long at = 0;; ++at) {
        const auto cells_before = grid.memory_cells();
        const auto metas_before = grid.memory_metas();
        fail_allocations_from(at);
        try {
          grid.insert(node, meta);
        } catch (const std::bad_alloc&) {
        }
        const bool failed = allocation_failed();
        fail_allocations_from(-1);
        if (!failed) break;
        ASSERT_EQ(grid.memory_cells(), cells_before) << node << " failed at " << at;
        ASSERT_EQ(grid.memory_metas(), metas_before) << node << " failed at " << at;
      }
    }
  }
  EXPECT_EQ(grid.memory_cells(), whole.memory_cells());
  EXPECT_EQ(grid.memory_metas(), whole.memory_metas());
  EXPECT_EQ(grid.entry_count(), whole.entry_count());
}

// A cached ring list belongs to the payload it was read from: a put or a removal drops it, so a
// moved polygon is answered from its new payload (NotCached) rather than from its old rings.
TEST(SpatialGridUpkeep, CachedRingsGoWithTheNodesNextPutOrRemoval) {
  const Ring square = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  SpatialGrid grid =
      SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>{{1, box(0, 0, 1, 1)}, {2, box(0, 0, 1, 1)}});
  grid.set_rings(1, {{square}});
  grid.set_rings(2, {{square}});
  EXPECT_EQ(grid.point_in_cached_polygons(1, 0.5, 0.5), CachedRingHit::Inside);
  EXPECT_EQ(grid.point_in_cached_polygons(1, 5, 5), CachedRingHit::Outside);
  grid.remove(1);
  grid.insert(1, box(10, 10, 11, 11));
  EXPECT_EQ(grid.point_in_cached_polygons(1, 0.5, 0.5), CachedRingHit::NotCached);
  grid.remove(2);
  EXPECT_EQ(grid.point_in_cached_polygons(2, 0.5, 0.5), CachedRingHit::NotCached);
}

TEST(SpatialGridQueries, BoxRadiusAndPointCandidates) {
  std::vector<std::pair<NodeId, SpatialMeta>> entries = {
      {1, box(0, 0, 2, 2)},  // spans several cells
      {2, point(2, 2)},      // touches the query box at its corner
      {3, point(5, 5)},
      {4, point(-1, -1)},
  };
  SpatialGrid grid = SpatialGrid::build(entries);
  const std::vector<NodeId> found = grid.query_bbox(1, 1, 2, 2).ids;
  EXPECT_EQ(found, (std::vector<NodeId>{1, 2}));
  EXPECT_TRUE(grid.query_bbox(2, 2, 1, 1).ids.empty());  // inverted
  EXPECT_EQ(grid.query_point(1.5, 1.5).ids, (std::vector<NodeId>{1}));
  const std::vector<NodeId> near = within_km(grid, 5, 5, 10);
  EXPECT_EQ(near, (std::vector<NodeId>{3}));
}

// A 1000 km radius over a grid of 0.0005-degree cells spans ~10^9 cells; the walk visits only
// the occupied ones, in the same order and with the same answer as the full walk.
TEST(SpatialGridQueries, WideBoxesVisitOnlyOccupiedCells) {
  std::vector<std::pair<NodeId, SpatialMeta>> entries;
  for (NodeId id = 0; id < 50; ++id) entries.emplace_back(id, point(10 + 0.00002 * id, 20 - 0.00002 * id));
  const SpatialGrid grid = SpatialGrid::build(entries);
  ASSERT_EQ(grid.cell_size(), 0.0005);
  const double size = grid.cell_size();
  const std::vector<CellKey> wide =
      grid.box_cells({cell_index(1, size), cell_index(10, size)}, {cell_index(19, size), cell_index(30, size)});
  EXPECT_LE(wide.size(), grid.occupied_cell_count());
  EXPECT_TRUE(std::is_sorted(wide.begin(), wide.end()));
  const std::vector<NodeId> all = within_km(grid, 10, 20, 1000);
  EXPECT_EQ(all.size(), 50u);
  // The same order as the walk over every cell of a box around the data.
  std::vector<NodeId> walked;
  for (std::int32_t i = cell_index(9.99, size); i <= cell_index(10.01, size); ++i) {
    for (std::int32_t j = cell_index(19.99, size); j <= cell_index(20.01, size); ++j) {
      for (NodeId id : ids_of(grid, {i, j})) {
        if (std::find(walked.begin(), walked.end(), id) == walked.end()) walked.push_back(id);
      }
    }
  }
  EXPECT_EQ(all, walked);
}

TEST(SpatialGridKnn, KeepsTheKSmallestByDistanceThenId) {
  KnnSearch search(0, 0, 2);
  search.offer(5, 1);
  search.offer(3, 2);
  search.offer(9, 3);
  search.offer(1, 4);
  std::vector<KnnCandidate> kept = search.nearest_first();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 4u);
  EXPECT_EQ(kept[1].id, 2u);
  KnnSearch ties(0, 0, 2);
  ties.offer(1, 9);
  ties.offer(1, 8);
  ties.offer(1, 7);  // the largest id goes first
  kept = ties.nearest_first();
  EXPECT_EQ(kept[0].id, 7u);
  EXPECT_EQ(kept[1].id, 8u);
}

TEST(SpatialGridKnn, FindsTheNearestCentroidsOverASparseGrid) {
  // Two clusters 40 degrees apart: the empty rings between them cost nothing.
  std::vector<std::pair<NodeId, SpatialMeta>> entries;
  for (NodeId id = 0; id < 10; ++id) entries.emplace_back(id, point(0.01 * id, 0));
  for (NodeId id = 10; id < 20; ++id) entries.emplace_back(id, point(40 + 0.01 * id, 0));
  const SpatialGrid grid = SpatialGrid::build(entries);
  KnnSearch search(40.2, 0, 3);
  grid.knn_search(search);
  const std::vector<KnnCandidate> kept = search.nearest_first();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, 19u);
  EXPECT_EQ(kept[1].id, 18u);
  EXPECT_EQ(kept[2].id, 17u);
  KnnSearch everything(0, 0, 25);
  grid.knn_search(everything);
  EXPECT_EQ(everything.nearest_first().size(), 20u);
}

TEST(GridFile, RoundTripServesTheSameCellsAndMetas) {
  std::vector<std::pair<NodeId, SpatialMeta>> entries = {
      {5, point(-0.2, 2.3)}, {(1ull << 63) + 3, point(0.1, -1.4)}, {2, box(0, 0, 0.004, 0.004)}, {9, point(-0.2, 2.3)}};
  const SpatialGrid built = SpatialGrid::build(entries);
  std::string image;
  encode_grid(built, image);
  const auto file = GridFile::from_bytes(image);
  ASSERT_TRUE(file);
  const SpatialGrid loaded(file);
  EXPECT_EQ(loaded.cell_size(), built.cell_size());
  EXPECT_EQ(loaded.entry_count(), 4u);
  for (const auto& [id, meta] : entries) EXPECT_EQ(loaded.meta(id), meta);
  for (const auto& [key, cell] : built.memory_cells()) EXPECT_EQ(ids_of(loaded, key), cell.ids);
  // Cells in signed order, latitude first; ids in unsigned order.
  for (std::uint64_t i = 1; i < file->cell_count(); ++i) EXPECT_LT(file->cell_key(i - 1), file->cell_key(i));
  EXPECT_EQ(loaded.query_point(0.1, -1.4).ids, (std::vector<NodeId>{(1ull << 63) + 3}));
}

// Records are found within the run of records their id's top bits pick: ids spread over the whole
// range, ids packed at one end (one run holds nearly all of them, searched by halving), one record,
// none, and ids the file lacks, one at a time and in a batch.
TEST(GridFile, MetasAreFoundHoweverTheIdsAreSpread) {
  const auto check = [](const std::vector<NodeId>& ids) {
    std::vector<std::pair<NodeId, SpatialMeta>> entries;
    for (std::size_t i = 0; i < ids.size(); ++i)
      entries.emplace_back(ids[i], point(static_cast<double>(i % 50), static_cast<double>(i / 50)));
    std::string image;
    encode_grid(SpatialGrid::build(entries), image);
    const auto file = GridFile::from_bytes(image);
    ASSERT_TRUE(file);
    std::vector<NodeId> asked;
    for (const auto& [id, meta] : entries) {
      EXPECT_EQ(file->meta(id), meta);
      asked.push_back(id);
      if (id != 0 && std::find(ids.begin(), ids.end(), id - 1) == ids.end()) asked.push_back(id - 1);
    }
    asked.push_back(std::numeric_limits<NodeId>::max());
    std::vector<std::optional<SpatialMeta>> batch(asked.size());
    file->metas(asked, batch);
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(batch[i], file->meta(asked[i])) << asked[i];
    EXPECT_EQ(std::count_if(batch.begin(), batch.end(), [](const auto& m) { return m.has_value(); }),
              static_cast<std::ptrdiff_t>(ids.size()));
  };
  std::vector<NodeId> spread;
  std::vector<NodeId> packed;
  for (NodeId i = 1; i <= 3000; ++i) {
    spread.push_back(i * 0x9E3779B97F4A7C15ull);
    packed.push_back(i * 3);
  }
  packed.push_back(std::numeric_limits<NodeId>::max() - 1);  // one far id drags every guess low
  check(spread);
  check(packed);
  check({7});
  check({});
}

TEST(GridFile, EmptyGridIs36Bytes) {
  std::string image;
  encode_grid(SpatialGrid(), image);
  EXPECT_EQ(image.size(), 36u);
  const auto file = GridFile::from_bytes(image);
  ASSERT_TRUE(file);
  EXPECT_TRUE(SpatialGrid(file).query_bbox(-90, -180, 90, 180).ids.empty());
}

TEST(GridFile, DamagedHeadersAndSectionsAreRefused) {
  std::string image;
  encode_grid(SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>{{1, point(1, 1)}, {2, point(1.2, 1.1)}}),
              image);
  const std::uint64_t len_at = image.size() - 16 - 8;  // two ids after L
  ASSERT_EQ(read_u64_at(image, len_at), 16u);
  const auto with = [&](std::size_t at, std::string_view bytes) {
    std::string copy = image;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  std::string wrapped_len;
  put_u64(wrapped_len, ~0ull - 20);  // L + the header sizes wraps to a small number
  std::string version2;
  put_u32(version2, 2);
  std::string many_metas;
  put_u32(many_metas, 1000);
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"23 bytes", image.substr(0, 23)},
      {"magic", with(3, "X")},
      {"version", with(8, version2)},
      {"meta count past the end", with(20, many_metas)},
      {"cut in the id area", image.substr(0, image.size() - 1)},
      {"length sum wraps", with(len_at, wrapped_len)},
  };
  for (const auto& [what, bytes] : damaged) EXPECT_FALSE(GridFile::from_bytes(bytes)) << what;
}

TEST(GridFile, CellRecordsMustChainThroughTheIdArea) {
  std::string image;
  encode_grid(SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>{{1, point(1, 1)}, {2, point(3, 3)}}),
              image);
  const auto file = GridFile::from_bytes(image);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->cell_count(), 2u);
  const std::uint64_t cells_at = 24 + 2 * 56 + 4;
  const auto with = [&](std::uint64_t at, std::string bytes) {
    std::string copy = image;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  std::string three, far;
  put_u32(three, 3);
  put_u64(far, 16);
  std::string swapped = with(cells_at, image.substr(cells_at + 20, 8));
  swapped.replace(cells_at + 20, 8, image.substr(cells_at, 8));
  EXPECT_FALSE(GridFile::from_bytes(with(cells_at + 16, three)));    // a count past the area
  EXPECT_FALSE(GridFile::from_bytes(with(cells_at + 20 + 8, far)));  // an offset off the chain
  EXPECT_FALSE(GridFile::from_bytes(swapped));                       // keys out of order
}

TEST(GridFile, EveryListedIdMustBeFiledUnderItsCell) {
  std::string image;
  encode_grid(SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>{{1, point(1, 1)}, {2, point(3, 3)}}),
              image);
  ASSERT_TRUE(GridFile::from_bytes(image));
  const std::uint64_t first_meta = 24, cells_at = 24 + 2 * 56 + 4, ids_at = image.size() - 16;
  const auto with = [&](std::uint64_t at, std::uint64_t value) {
    std::string copy = image;
    std::string bytes;
    put_u64(bytes, value);
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  std::string swapped_cells = image;  // both cells keep their place, their keys trade ids
  swapped_cells.replace(ids_at, 8, image.substr(ids_at + 8, 8));
  swapped_cells.replace(ids_at + 8, 8, image.substr(ids_at, 8));
  EXPECT_FALSE(GridFile::from_bytes(with(ids_at, 7)));           // an id without a meta record
  EXPECT_FALSE(GridFile::from_bytes(swapped_cells));             // ids under cells their metas miss
  EXPECT_FALSE(GridFile::from_bytes(with(first_meta, 3)));       // metas out of order, id 1 unlisted
  EXPECT_FALSE(GridFile::from_bytes(with(first_meta + 24, 0)));  // a box grown past its cells
  EXPECT_FALSE(GridFile::from_bytes(with(cells_at, 0)));         // a cell key moved
}

}  // namespace
}  // namespace varnoke

namespace varnoke {
namespace {

SpatialGrid loaded_from(const SpatialGrid& built) {
  std::string image;
  encode_grid(built, image);
  auto file = GridFile::from_bytes(image);
  EXPECT_TRUE(file);
  return SpatialGrid(file);
}

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A node the file lists and that is then removed or moved stops answering from its file record,
// in box, point, radius and nearest-first lookups alike.
TEST(SpatialGridFile, RemovedAndMovedFileNodesLeaveTheirFileCells) {
  const std::vector<std::pair<NodeId, SpatialMeta>> entries = {{1, point(0, 0)}, {2, point(0, 1)}, {3, point(0, 2)}};
  SpatialGrid grid = loaded_from(SpatialGrid::build(entries));
  grid.remove(1);  // dropped its geometry
  grid.remove(2);  // moved, within the same cells and far away
  grid.insert(2, point(0, 1.0001));
  grid.remove(3);
  grid.insert(3, point(40, 40));
  EXPECT_FALSE(grid.meta(1));
  EXPECT_EQ(grid.entry_count(), 2u);
  EXPECT_EQ(sorted(grid.query_bbox(-1, -1, 1, 3).ids), (std::vector<NodeId>{2}));
  EXPECT_TRUE(grid.query_point(0, 0).ids.empty());
  EXPECT_EQ(within_km(grid, 0, 0, 1000), (std::vector<NodeId>{2}));
  EXPECT_EQ(within_km(grid, 40, 40, 1), (std::vector<NodeId>{3}));
  const std::vector<NodeId> cell = ids_of(grid, {0, 0});
  EXPECT_TRUE(std::find(cell.begin(), cell.end(), 1) == cell.end());
  KnnSearch search(0, 0, 3);
  grid.knn_search(search);
  const std::vector<KnnCandidate> kept = search.nearest_first();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 2u);
  EXPECT_EQ(kept[1].id, 3u);
  EXPECT_EQ(search.examined(), 2u);
  // Put back where the file has it: found once.
  grid.insert(1, point(0, 0));
  EXPECT_EQ(grid.query_point(0, 0).ids, (std::vector<NodeId>{1}));
  // A put without a removal first hides the file record too: the file's cell no longer offers the
  // point it stored for the node.
  SpatialGrid put_over = loaded_from(SpatialGrid::build(entries));
  put_over.insert(2, point(30, 30));
  EXPECT_EQ(sorted(put_over.query_bbox(-1, -1, 1, 3).ids), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(put_over.meta(2), point(30, 30));
}

// A box over more than 10000 cells sits under its centroid's cell only; box and point lookups far
// from that cell find it whether the grid was built whole, grown by inserts or loaded.
TEST(SpatialGridQueries, WideBoxesAreFoundByEveryBuildPath) {
  std::vector<std::pair<NodeId, SpatialMeta>> entries = {{1, box(-50, -50, 50, 50)}};
  for (NodeId id = 2; id < 12; ++id) entries.emplace_back(id, point(0.001 * id, 0.001 * id));
  SpatialGrid inserted =
      SpatialGrid::build(std::vector<std::pair<NodeId, SpatialMeta>>(entries.begin() + 1, entries.end()));
  inserted.insert(1, entries[0].second);
  const SpatialGrid built = SpatialGrid::build(entries);
  ASSERT_EQ(SpatialGrid::cells_of(entries[0].second, built.cell_size()).size(), 1u);
  const SpatialGrid loaded = loaded_from(built);
  for (const SpatialGrid* grid : std::vector<const SpatialGrid*>{&inserted, &built, &loaded}) {
    EXPECT_EQ(grid->query_bbox(30, 30, 30.5, 30.5).ids, (std::vector<NodeId>{1}));
    EXPECT_EQ(grid->query_point(-40, 20).ids, (std::vector<NodeId>{1}));
    EXPECT_EQ(within_km(*grid, 45, -45, 1), (std::vector<NodeId>{1}));
  }
}

// Coordinates far past the range of the i32 cell indices (either side saturates at 2^31): the
// box is filed under one cell, never enumerated.
TEST(SpatialGridCells, HugeBoxesAreFiledUnderOneCell) {
  for (double size : {0.0005, 0.01, 1.0}) {
    for (double reach : {1e7, 1e8, 1e300}) {
      EXPECT_EQ(SpatialGrid::cells_of(box(-reach, -reach, reach, reach), size).size(), 1u) << size << " " << reach;
      EXPECT_EQ(SpatialGrid::cells_of(box(0, -reach, 0.0001, reach), size).size(), 1u) << size << " " << reach;
    }
  }
  SpatialGrid grid;
  grid.insert(1, box(-1e8, -1e8, 1e8, 1e8));
  EXPECT_EQ(grid.query_point(3, 4).ids, (std::vector<NodeId>{1}));
}

// Radius regions wrap at +-180 and take in every longitude near a pole, where one degree of
// longitude is short.
TEST(SpatialGridQueries, RadiusRegionsWrapAndReachOverThePoles) {
  std::vector<std::pair<NodeId, SpatialMeta>> entries = {
      {1, point(90, 0)}, {2, point(10, -179.99)}, {3, point(-10, 179.99)}, {4, point(89.5, 120)},
      {5, point(0, 0)},  {6, point(10, 190)},     {7, point(-89.999, 5)},
  };
  for (const SpatialGrid& grid : {SpatialGrid::build(entries), loaded_from(SpatialGrid::build(entries))}) {
    EXPECT_EQ(within_km(grid, 90, -180, 1), (std::vector<NodeId>{1}));
    EXPECT_EQ(within_km(grid, 10, 180, 5), (std::vector<NodeId>{2}));
    EXPECT_EQ(within_km(grid, 10, -170, 5), (std::vector<NodeId>{6}));  // stored a turn apart
    EXPECT_EQ(within_km(grid, -10, -179.995, 5), (std::vector<NodeId>{3}));
    EXPECT_EQ(within_km(grid, -10, 540 - 0.005, 5), (std::vector<NodeId>{3}));  // lon past a turn
    EXPECT_EQ(sorted(within_km(grid, 89.5, -60, 120)), (std::vector<NodeId>{1, 4}));
    EXPECT_EQ(within_km(grid, -89.99, -170, 2), (std::vector<NodeId>{7}));
  }
}

// Centroids stored past +-180 (a turn away from where distances put them) and query points past it
// are still ranked by distance: the walk around the origin settles on its two near neighbours
// long before its rings would reach the far cells.
TEST(SpatialGridKnn, RanksCentroidsAndOriginsPastTheAntimeridian) {
  const std::vector<std::pair<NodeId, SpatialMeta>> entries = {
      {1, point(0.5, 360.5)}, {2, point(0.5, 0.45)}, {3, point(0.5, 0.56)}, {4, point(0.5, 0.7)}};
  for (const SpatialGrid& grid : {SpatialGrid::build(entries), loaded_from(SpatialGrid::build(entries))}) {
    for (double lon : {0.5, -359.5, 720.5}) {
      KnnSearch search(0.5, lon, 2);
      grid.knn_search(search);
      const std::vector<KnnCandidate> kept = search.nearest_first();
      ASSERT_EQ(kept.size(), 2u) << lon;
      EXPECT_EQ(kept[0].id, 1u) << lon;
      EXPECT_EQ(kept[1].id, 2u) << lon;
    }
  }
}

}  // namespace
}  // namespace varnoke

namespace varnoke {
namespace {

// A loaded grid reads its file's points from the cells' slots, finds cells by stepping forward and
// asks for their reads together; a grid built in memory looks every meta up. With the same later
// removals and puts (a put files a node after the file's ids of each cell, as a removal and put
// moves it to the end of a built grid's lists), both must give the same candidates, metas and
// order for every kind of query.
TEST(SpatialGridFile, ALoadedGridAnswersAsTheGridItWasWrittenFrom) {
  std::mt19937_64 random(17);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  std::vector<std::pair<NodeId, SpatialMeta>> entries;
  for (NodeId id = 1; id <= 3000; ++id) {
    const double lat = uniform(10, 14), lon = uniform(20, 26);
    const int kind = static_cast<int>(random() % 10);
    if (kind == 0) {
      entries.emplace_back(id * 0x9E3779B97F4A7C15ull, box(lat, lon, lat + uniform(0, 0.3), lon + uniform(0, 0.3)));
    } else if (kind == 1) {  // a centroid apart from its corners: a box of no extent, no point
      entries.emplace_back(id * 0x9E3779B97F4A7C15ull, SpatialMeta{lat + 1e-9, lon, lat, lon, lat, lon});
    } else {
      entries.emplace_back(id * 0x9E3779B97F4A7C15ull, point(lat, lon));
    }
  }
  SpatialGrid built = SpatialGrid::build(entries);
  SpatialGrid loaded = loaded_from(built);
  for (std::size_t i = 0; i < entries.size(); i += 7) {
    const NodeId id = entries[i].first;
    built.remove(id);
    loaded.remove(id);
    if (i % 3 == 0) continue;  // dropped
    const double lat = uniform(10, 14), lon = uniform(20, 26);
    const SpatialMeta moved = i % 2 == 0 ? point(lat, lon) : box(lat, lon, lat + 0.1, lon + 0.2);
    built.insert(id, moved);
    loaded.insert(id, moved);
  }
  for (NodeId id = 1; id <= 200; ++id) {  // new nodes
    const SpatialMeta meta = point(uniform(10, 14), uniform(20, 26));
    built.insert(id, meta);
    loaded.insert(id, meta);
  }
  const auto same = [](const GridHits& a, const GridHits& b) {
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.metas, b.metas);
  };
  for (int q = 0; q < 60; ++q) {
    const double lat = uniform(9.5, 14.5), lon = uniform(19.5, 26.5), reach = uniform(0.01, 0.8);
    same(loaded.query_around(lat, lon, reach, reach * 1.4), built.query_around(lat, lon, reach, reach * 1.4));
    same(loaded.query_bbox(lat, lon, lat + reach, lon + reach), built.query_bbox(lat, lon, lat + reach, lon + reach));
    same(loaded.query_point(lat, lon), built.query_point(lat, lon));
    KnnSearch from_file(lat, lon, 9), from_memory(lat, lon, 9);
    loaded.knn_search(from_file);
    built.knn_search(from_memory);
    const auto ids = [](const KnnSearch& search) {
      std::vector<NodeId> out;
      for (const KnnCandidate& c : search.nearest_first()) out.push_back(c.id);
      return out;
    };
    EXPECT_EQ(ids(from_file), ids(from_memory));
  }
}

// Every kind of query over the grid, each answer as a set (the candidate order follows the cells),
// nearest-first in its own order: what a grid of any cell size must answer alike.
std::string answers(const SpatialGrid& grid) {
  std::string out;
  const auto add = [&](std::vector<NodeId> ids) {
    for (NodeId id : sorted(std::move(ids))) out += std::to_string(id) + ",";
    out += ";";
  };
  for (const auto& [lat, lon] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {1.9, 0.1}, {-3, 7}, {0.25, 1.75}}) {
    add(grid.query_bbox(lat - 0.2, lon - 0.3, lat + 0.2, lon + 0.3).ids);
    add(within_km(grid, lat, lon, 40));
    add(grid.query_point(lat, lon).ids);
    KnnSearch search(lat, lon, 7);
    grid.knn_search(search);
    for (const KnnCandidate& c : search.nearest_first()) out += std::to_string(c.id) + " ";
    out += ";";
  }
  return out;
}

// Points over two degrees, boxes over several cells and one box of NaN coordinates, which the
// cells cannot place and the extent of the entries passes over.
std::vector<std::pair<NodeId, SpatialMeta>> spread_entries(NodeId count) {
  std::mt19937_64 random(29);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  const double nan = std::nan("");
  std::vector<std::pair<NodeId, SpatialMeta>> entries = {{1, SpatialMeta{nan, nan, nan, nan, nan, nan}},
                                                         {2, box(1, 1, 1.3, 1.2)}};
  for (NodeId id = 3; id <= count; ++id) {
    const double lat = uniform(0, 2), lon = uniform(0, 2);
    entries.emplace_back(id,
                         id % 9 == 0 ? box(lat, lon, lat + uniform(0, 0.4), lon + uniform(0, 0.4)) : point(lat, lon));
  }
  return entries;
}

// A grid filled one insert at a time (an index declared before its data) takes a cell size near
// the one a grid built over the same entries takes, and answers as that one does; its cached rings
// stay. A grid over a file keeps the file's cells.
TEST(SpatialGridRefit, AGridFilledByInsertsTakesTheCellSizeOfOneBuiltOverItsEntries) {
  const std::vector<std::pair<NodeId, SpatialMeta>> entries = spread_entries(1000);
  const SpatialGrid built = SpatialGrid::build(entries);
  SpatialGrid grown;
  const Ring square = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  std::vector<NodeId> put;
  for (const auto& [id, meta] : entries) {
    grown.remove(id);
    grown.insert(id, meta);
    put.push_back(id);
    grown.refit_cells([&] { return put; });
    if (id == 9) grown.set_rings(9, {{square}});
  }
  EXPECT_GE(grown.cell_size(), built.cell_size() / 2);
  EXPECT_LE(grown.cell_size(), built.cell_size() * 2);
  EXPECT_EQ(grown.entry_count(), built.entry_count());
  EXPECT_EQ(grown.point_in_cached_polygons(9, 0.5, 0.5), CachedRingHit::Inside);
  EXPECT_EQ(answers(grown), answers(built));

  const std::vector<std::pair<NodeId, SpatialMeta>> few(entries.begin(), entries.begin() + 20);
  SpatialGrid loaded = loaded_from(SpatialGrid::build(few));
  const double file_size = loaded.cell_size();
  for (std::size_t i = 20; i < entries.size(); ++i) {
    loaded.insert(entries[i].first, entries[i].second);
    loaded.refit_cells([&] { return std::vector<NodeId>(); });
  }
  EXPECT_EQ(loaded.cell_size(), file_size);
  EXPECT_EQ(answers(loaded), answers(built));
}

// A re-cell that runs out of memory at any allocation leaves the grid as it was, cells, cell size,
// cached rings and answers; the one that runs through answers as before.
TEST(SpatialGridRefit, ARefitThatRunsOutOfMemoryLeavesTheGridAsItWas) {
  const std::vector<std::pair<NodeId, SpatialMeta>> entries = spread_entries(60);
  const Ring square = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const auto filled = [&] {
    SpatialGrid grid;  // no refit yet: still at the cell size of an empty grid
    for (const auto& [id, meta] : entries) grid.insert(id, meta);
    grid.set_rings(9, {{square}});
    return grid;
  };
  const std::string expected = answers(filled());
  std::size_t failures = 0;
  for (long at = 0;; ++at) {
    SpatialGrid grid = filled();
    const auto cells_before = grid.memory_cells();
    const double size_before = grid.cell_size();
    fail_allocations_from(at);
    EXPECT_NO_THROW(grid.refit_cells([&] {
      std::vector<NodeId> ids;
      for (const auto& [id, meta] : entries) ids.push_back(id);
      return ids;
    }));
    const bool failed = allocation_failed();
    fail_allocations_from(-1);
    EXPECT_EQ(grid.point_in_cached_polygons(9, 0.5, 0.5), CachedRingHit::Inside) << at;
    EXPECT_EQ(answers(grid), expected) << at;
    if (!failed) {
      EXPECT_NE(grid.cell_size(), size_before);
      break;
    }
    ++failures;
    ASSERT_EQ(grid.cell_size(), size_before) << at;
    ASSERT_EQ(grid.memory_cells(), cells_before) << at;
  }
  EXPECT_GT(failures, 0u);
}

// A re-cell lists each cell's ids in the order given (the order the database put them in), not
// in the order of a hash map; ids the order leaves out follow by id, and ids not held are passed over.
TEST(SpatialGridRefit, ARefitListsACellInTheGivenOrder) {
  SpatialGrid grid;
  const std::vector<NodeId> put = {907, 13, 5501, 2, 88, 310, 41};
  for (std::size_t i = 0; i < put.size(); ++i) grid.insert(put[i], point(10.2001 + 0.00003 * i, 20.3001));
  grid.insert(1000, point(14.5, 24.5));                             // widens the extent: the next refit re-cells
  std::vector<NodeId> order = {5501, 99999, 907, 88, 1000, 2, 41};  // 13 and 310 left out
  grid.refit_cells([&] { return order; });
  ASSERT_EQ(grid.cell_size(), 1.0);
  EXPECT_EQ(grid.memory_cells().at(CellKey{10, 20}).ids, (std::vector<NodeId>{5501, 907, 88, 2, 41, 13, 310}));
}

}  // namespace
}  // namespace varnoke
