// snapshot.json: the 16-byte header ("VRSNAP", two zero bytes, u64 format version) and the JSON
// form of the `Snapshot` record, which holds what no other file of the directory holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/node_id.h"
#include "core/number_spellings.h"
#include "core/text_checks.h"
#include "geo/spatial_meta.h"
#include "schema/scalar_key.h"
#include "schema/table_schema.h"
#include "vector/hnsw.h"

namespace varnoke {

inline constexpr std::uint32_t kSnapshotVersion = 3;
inline constexpr std::size_t kSnapshotHeaderSize = 16;
inline constexpr std::string_view kSnapshotFileName = "snapshot.json";

struct SnapNode {
  std::string slug;
  std::optional<json::Value> payload;
  std::optional<std::uint64_t> payload_offset;
  std::optional<std::uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial_meta;
};

struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<json::Value> meta;
};

struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

struct SnapHnsw {
  std::string field;
  std::uint32_t version = 0;
  std::uint64_t m = kDefaultHnswM;
  std::uint64_t ef_construction = kDefaultEfConstruction;
  Metric metric = Metric::Cosine;
  HnswGraph graph;
};

struct SnapBtree {
  std::uint64_t collection_hash = 0;
  std::string field;
  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries;
};

// A JSON text compaction stored in payloads.bin as it is (not packed): its place and the CRC-32
// of its bytes, by which a read finds damage a text carries no check of its own for.
using SnapTextCheck = TextChecks::Text;

// The number of vectors compaction wrote to a field's vector file, and the digest of their node ids
// (VectorIdDigest; absent in snapshots written before it was recorded).
struct SnapVectorCount {
  std::string field;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> id_digest;
};

// The members of one collection that a lookup by slug cannot find (core/key_census.h), as
// compaction found them: an open starts the collection's census from the record instead of a pass
// over its members. `members` is the collection's size then, a list is absent when it was too long
// to be kept, and `crc32` (key_census_crc) covers the rest, so that damage a JSON parse lets
// through is found before the record is used.
struct SnapKeyCensus {
  std::uint64_t collection_hash = 0;
  std::uint64_t members = 0;
  std::optional<std::vector<NodeId>> odd_keys;
  std::optional<std::vector<NodeId>> odd_ids;
  std::uint32_t crc32 = 0;
};

// The CRC-32 of a census record's other members.
std::uint32_t key_census_crc(const SnapKeyCensus& census);

// How the nodes under the number keys of one ordered index write their numbers
// (core/number_spellings.h), as compaction found them: an open holds the record instead of
// reading the numbers when a grouping first needs it. `ids` is the index's id count then;
// `odd` holds two values per number written otherwise than plainly (its ExactNumber kind, then
// its integer bits or its double's bits); `crc32` (number_spellings_crc) covers the rest.
struct SnapNumberSpellings {
  std::uint64_t collection_hash = 0;
  std::string field;
  std::uint64_t ids = 0;
  bool whole_floats = false;
  std::vector<std::uint64_t> odd;
  std::uint32_t crc32 = 0;
};

// The stored form of a record, its numbers in order so that the same state writes the same bytes.
SnapNumberSpellings snap_number_spellings(std::uint64_t collection_hash, std::string field, std::uint64_t ids,
                                          const NumberSpellings& record);
// The record a stored form holds; none when its checksum or its numbers do not hold.
std::optional<NumberSpellings> number_spellings_of(const SnapNumberSpellings& stored);

// The length and CRC-32 of the field index file compaction wrote for one ordered index: a read
// that would check much of the file entry by entry checks its bytes against these instead
// (FieldIndexFile::trust_written).
struct SnapFieldIndexCheck {
  std::uint64_t collection_hash = 0;
  std::string field;
  std::uint64_t length = 0;
  std::uint32_t crc32 = 0;
};

struct Snapshot {
  std::uint32_t version = kSnapshotVersion;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  // Absent and present-but-empty are different states.
  std::optional<std::vector<TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  // Written by compaction since these members were added; absent in older snapshots, whose texts
  // and vector files then go unchecked by them.
  std::optional<std::vector<SnapTextCheck>> text_checks;
  std::optional<std::vector<SnapVectorCount>> vector_counts;
  // Written by compaction since it was added, one record per named collection; absent in older
  // snapshots, whose opens take a census by a pass when a lookup first needs it.
  std::optional<std::vector<SnapKeyCensus>> key_census;
  // Written by compaction since it was added, one record per ordered index whose nodes write each
  // number key's number one way; absent in older snapshots, whose opens read the numbers instead.
  std::optional<std::vector<SnapNumberSpellings>> number_spellings;
  // Written by compaction since it was added, one record per field index file; absent in older
  // snapshots, whose files are checked entry by entry only.
  std::optional<std::vector<SnapFieldIndexCheck>> field_index_checks;
};

// The compact JSON text of the record, without the header. Cannot fail.
std::string write_snapshot_json(const Snapshot& snapshot);

// What a reader may pass over. The entry list of an ordered index that `skip_entries` names (by
// collection hash and field, when both precede the list) is checked as strictly as a full read
// but not built: its SnapBtree comes back with no entries. A paged open serves such indexes from
// their field index files.
struct SnapshotReadOptions {
  std::function<bool(std::uint64_t collection_hash, std::string_view field)> skip_entries;
};

// A whole JSON text holding one record and nothing else but whitespace. Records may be objects
// (members in any order, unknown ones skipped, none twice) or arrays of their member values;
// throws JsonError, never a partial result.
Snapshot read_snapshot_json(std::string_view text, const SnapshotReadOptions& options = {});

// The JSON text of the record as the file holds it: write_snapshot_json's text closed by one more
// member, "crc32", the CRC-32 of the text before it (from the opening brace up to the comma that
// begins the member), so that damage the parse lets through is found.
std::string checked_snapshot_json(const Snapshot& snapshot);

// read_snapshot_json over the text of a file (after its header). A text closed by the "crc32"
// member must hold its checksum, otherwise IoError names snapshot.json as damaged; a text written
// before the member was added carries none and is read as it is.
Snapshot read_snapshot_text(std::string_view text, const SnapshotReadOptions& options = {});

// The 16 header bytes of format version 3.
std::string snapshot_header();
// Where the JSON text of a file image starts, and the header's version when it has one: 16 after
// the magic "VRSNAP\0\0", else 0 (a file without the header).
struct SnapshotStart {
  std::size_t offset = 0;
  std::optional<std::uint32_t> header_version;
};
SnapshotStart find_snapshot_json(std::string_view first_bytes);

// The message for a snapshot of a format newer than this build reads.
std::string snapshot_version_error(std::uint32_t version);

// The bytes of snapshot.json: the header, then the checked JSON.
std::string snapshot_file_bytes(const Snapshot& snapshot);

// The snapshot of `dir`, or none when the file does not exist. Throws IoError when it cannot be
// opened or read, Error with the version message for a newer format, IoError "parsing snapshot: …"
// when it does not parse and IoError when its checksum does not hold (read_snapshot_text). The
// JSON is read from a mapping of the file, never copied.
std::optional<Snapshot> read_snapshot_file(const std::string& dir, const SnapshotReadOptions& options = {});

}  // namespace varnoke
