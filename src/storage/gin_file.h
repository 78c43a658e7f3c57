// GinStore, one GIN index (32-bit trigram key -> Roaring bitmap of dense rows, and the row -> node
// id list), and gin.bin, the file that holds every GIN index of a database directory. A store is
// either held in memory or served from a shared read-only mapping of gin.bin (paged mode), whose
// bitmaps are decoded one lookup at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"

namespace varnoke {

class MappedBytes;

class GinStore {
 public:
  // Where a mapped store's parts lie in the shared mapping of gin.bin (absolute offsets).
  struct Mapping {
    std::shared_ptr<const MappedBytes> file;
    std::uint64_t rows_offset = 0;
    std::uint64_t row_count = 0;
    std::uint64_t directory_offset = 0;
    std::uint32_t key_count = 0;
    std::uint64_t blob_offset = 0;
    std::uint64_t blob_length = 0;
  };

  std::string field;
  std::vector<NodeId> rows;                              // row i stands for node rows[i]; empty when mapped
  absl::flat_hash_map<std::uint32_t, Roaring> postings;  // empty when mapped
  std::optional<Mapping> mapped;

  std::uint64_t row_count() const { return mapped ? mapped->row_count : rows.size(); }
  // The row of a node in an in-memory store; none when it has none.
  std::optional<std::uint32_t> row_of(NodeId id) const;
  // Upkeep of an in-memory store as a node's text changes: the node's row (a new one at the end
  // when it has none) gains or loses each key; a row without keys stays, matching nothing. A text
  // without keys (under three characters) puts the node among the keyless ones instead.
  void add_keys(NodeId id, std::span<const std::uint32_t> keys);
  void remove_keys(NodeId id, std::span<const std::uint32_t> keys);
  // Nodes whose text has no trigram: no key can select them, so a LIKE must test them itself.
  // Held in memory only; gin.bin does not list them.
  const absl::flat_hash_set<NodeId>& keyless() const { return keyless_; }
  // The node of a row, in memory or in the mapping; none out of range.
  std::optional<NodeId> row_id(std::uint64_t row) const;
  // A copy of the key's bitmap of rows: the in-memory postings first, then the mapping; none when
  // absent or when the mapped directory entry or bitmap is damaged.
  std::optional<Roaring> postings_of_key(std::uint32_t key) const;

  // Writes `stores`, in their order, to `path` through "<path with .bin.tmp>" and a rename; writes
  // nothing while any of them is mapped. Throws IoError (Error for a field name, key count or
  // bitmap too long for its length field).
  static void write_file(std::span<const GinStore* const> stores, const std::string& path);
  // The bytes write_file writes.
  static std::string encode(std::span<const GinStore* const> stores);
  // The indexes held in gin.bin bytes, decoded whole; none for damaged or foreign bytes.
  static std::optional<std::vector<GinStore>> decode(std::string_view data);
  // The indexes of gin.bin in file order, served from one shared read-only mapping of it (no bitmap
  // decoded). None for a missing, damaged or foreign file; never throws for its content.
  static std::optional<std::vector<GinStore>> map_file(const std::string& path);
  // The same, read and decoded whole.
  static std::optional<std::vector<GinStore>> read_file(const std::string& path);

 private:
  mutable absl::flat_hash_map<NodeId, std::uint32_t> row_index_;  // rebuilt when rows outgrow it
  absl::flat_hash_set<NodeId> keyless_;
};

}  // namespace varnoke
