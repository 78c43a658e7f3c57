// spatialgrid.bin: the spatial grid of a directory, written whole at compaction and served in place
// from a read-only mapping after an open. Little-endian, no padding:
//   "VRGRID01", u32 version 1, f64 cell size,
//   u32 n, n meta records (u64 id + six f64 of SpatialMeta), ascending by id,
//   u32 c, c cell records (i32 lat index, i32 lon index, u64 byte offset into the id area, u32 count),
//     ascending by (lat index, lon index),
//   u64 L, then the id area: L bytes of u64 node ids, the cells' lists back to back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/run_guide.h"
#include "geo/grid.h"

namespace varnoke {

inline constexpr std::string_view kGridFileName = "spatialgrid.bin";

class GridFile {
 public:
  // Maps and checks `path`; none when it is missing, empty, unmappable, or damaged in its header,
  // its section sizes, its cell records, the order of its meta records or an id its cells list
  // (the caller then rebuilds the grid).
  static std::shared_ptr<const GridFile> open(const std::string& path);
  // The same checks over bytes held in memory.
  static std::shared_ptr<const GridFile> from_bytes(std::string bytes);

  double cell_size() const { return cell_size_; }
  std::uint64_t meta_count() const { return n_; }
  std::uint64_t cell_count() const { return c_; }

  // The node's meta record, found within the run of records its id's top bits pick (the guide).
  std::optional<SpatialMeta> meta(NodeId id) const;
  // meta() of each id into `out` (as long): the lookups' reads are asked for together, so they
  // overlap.
  void metas(std::span<const NodeId> ids, std::span<std::optional<SpatialMeta>> out) const;
  // Meta record `index` (< meta_count()): its node and meta.
  std::pair<NodeId, SpatialMeta> meta_record(std::uint64_t index) const;
  // The cell record of `key`, if any. `cursor` is a record index at or before the cell's (0 knows
  // nothing); it is left at the cell's place, so that cells asked for in ascending order are found
  // by short steps forward.
  std::optional<std::uint64_t> find_cell(CellKey key, std::uint64_t& cursor) const;
  // Asks the cache for the ids and slots of cell record `index`, for a caller about to read
  // several cells; the number of ids the record lists.
  std::uint64_t prefetch_entries(std::uint64_t index) const;
  // Appends the ids of cell record `index`, and per id into `metas` its meta when the id stands
  // for a point (read with the cell's slots, no search of the meta records); none for the others,
  // which meta() finds.
  void append_entries(std::uint64_t index, std::vector<NodeId>& ids,
                      std::vector<std::optional<SpatialMeta>>& metas) const;
  // The key of cell record `index` (< cell_count()).
  CellKey cell_key(std::uint64_t index) const;
  // The index of the first cell record whose key is not below `key`.
  std::uint64_t lower_cell(CellKey key) const;
  // lower_cell(), knowing that the records before `from` lie below `key`: steps forward from it.
  std::uint64_t lower_cell_from(CellKey key, std::uint64_t from) const;

 private:
  GridFile() = default;
  // lower_cell() within records [lo, hi).
  std::uint64_t lower_cell_between(CellKey key, std::uint64_t lo, std::uint64_t hi) const;
  NodeId record_id(std::uint64_t index) const;
  // The record of `id` among records [lo, hi).
  std::optional<std::uint64_t> find_in_run(NodeId id, std::uint64_t lo, std::uint64_t hi) const;
  // The record of `id`, searched within its run.
  std::optional<std::uint64_t> record_of(NodeId id) const;
  SpatialMeta meta_at(std::uint64_t index) const;
  // Reads and checks the header, the section sizes and the chain of cell records of bytes_.
  bool parse();
  bool cells_are_chained() const;
  bool metas_ascend() const;
  // Checks that the cells list each node under the cells of its meta, and notes the slots that
  // stand for points.
  bool index_slots();

  MappedFile mapped_;
  std::string owned_;
  std::string_view bytes_;
  double cell_size_ = 0;
  std::uint64_t n_ = 0;
  std::uint64_t c_ = 0;
  std::uint64_t cells_at_ = 0;
  std::uint64_t ids_at_ = 0;
  std::uint64_t ids_len_ = 0;
  // The runs of the meta records' ids.
  RunGuide guide_;
  // Per slot of the id area, the coordinates of its node when the node's meta is one point
  // (centroid and both corners the same, bit for bit); a NaN latitude for any other node. A cell's
  // points are then decided from its own run of slots, without a search per id.
  struct SlotPoint {
    double lat;
    double lon;
  };
  std::vector<SlotPoint> slot_points_;
};

// Appends the file image of the grid's in-memory cells and metas (a freshly built grid holds all
// of its entries there).
void encode_grid(const SpatialGrid& grid, std::string& out);

}  // namespace varnoke
