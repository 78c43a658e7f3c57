// GinStore, one GIN index (32-bit trigram key -> Roaring bitmap of dense rows, and the row -> node
// id list), and gin.bin, the file that holds every GIN index of a database directory. A store is
// either held in memory or served from a shared read-only mapping of gin.bin (paged mode), whose
// bitmaps are decoded one lookup at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"

namespace varnoke {

class Database;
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
  std::vector<NodeId> rows;  // row i stands for node rows[i]; empty when mapped
  absl::flat_hash_map<std::uint32_t, Roaring> postings;  // empty when mapped
  std::optional<Mapping> mapped;

  std::uint64_t row_count() const { return mapped ? mapped->row_count : rows.size(); }
  // The node of a row, in memory or in the mapping; none out of range.
  std::optional<NodeId> row_id(std::uint64_t row) const;
  // A copy of the key's bitmap of rows: the in-memory postings first, then the mapping; none when
  // absent or when the mapped directory entry or bitmap is damaged.
  std::optional<Roaring> postings_of_key(std::uint32_t key) const;

  // Writes every GinStore of db.indexes.gin_indexes to `path` through "<path with .bin.tmp>" and a rename;
  // writes nothing while any of them is mapped. Throws IoError (Error for a field name, key count
  // or bitmap too long for its length field).
  static void write_file(const Database& db, const std::string& path);
  // Installs the indexes of gin.bin into db.indexes.gin_indexes: mapped when the database keeps topology
  // files open (no bitmap decoded), else read and decoded whole, and then only when every field a
  // schema declares fulltext is present (their build versions are recorded). False, with nothing
  // installed, for a missing, damaged or foreign file; never throws for its content.
  static bool load(Database& db, const std::string& path);
};

}  // namespace varnoke
