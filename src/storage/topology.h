// The topology file set of a directory (nodes.bin, adj_fwd.bin, adj_rev.bin, idx.bin, slugs.bin,
// dict.bin, collections.bin, edgemeta.bin, spatial.bin, endpoints.bin): names and magics, the
// checks every reader shares, and TopologyFiles, the read-only view that paged mode serves nodes
// and edges from. Rows 0..node_count-1 are the nodes; rows node_count.. are endpoints, ids named by
// edges that are not nodes, listed (sorted) in endpoints.bin so that such edges survive.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/coding.h"
#include "common/node_id.h"
#include "geo/spatial_meta.h"
#include "storage/edge_store.h"
#include "storage/fixed_table.h"
#include "storage/id_guide.h"
#include "storage/mapped_bytes.h"

namespace varnoke {

inline constexpr std::uint32_t kTopologyVersion = 2;
// No collection, no spatial record, no metadata.
inline constexpr std::uint32_t kTopologyNone = 0xFFFFFFFF;

struct TopologyFileKind {
  std::string_view name;
  std::string_view magic;  // padded with zero bytes to 8
};
inline constexpr TopologyFileKind kNodesFile{"nodes.bin", "VRNODE"};
inline constexpr TopologyFileKind kAdjFwdFile{"adj_fwd.bin", "VRADJF"};
inline constexpr TopologyFileKind kAdjRevFile{"adj_rev.bin", "VRADJR"};
inline constexpr TopologyFileKind kIdxFile{"idx.bin", "VRIDX"};
inline constexpr TopologyFileKind kSlugsFile{"slugs.bin", "VRSLUG"};
inline constexpr TopologyFileKind kDictFile{"dict.bin", "VRDICT"};
inline constexpr TopologyFileKind kCollectionsFile{"collections.bin", "VRCOLL"};
inline constexpr TopologyFileKind kEdgeMetaFile{"edgemeta.bin", "VREMET"};
inline constexpr TopologyFileKind kSpatialFile{"spatial.bin", "VRSPAT"};
inline constexpr TopologyFileKind kEndpointsFile{"endpoints.bin", "VRENDP"};

// The fixed-width tables (node records, id pairs, endpoint ids, spatial records) start after the
// 16-byte header and the u64 count.
inline constexpr std::uint64_t kTopologyTableStart = 24;
inline constexpr std::uint64_t kIdPairSize = 16;  // node id, row
inline constexpr std::uint64_t kEndpointIdSize = 8;
inline constexpr std::uint64_t kSpatialRecordSize = 48;
// Version 2 records lead with the node id; version 1 records have none.
inline std::uint64_t node_record_size(std::uint32_t nodes_version) { return nodes_version >= 2 ? 32 : 24; }

// One node as the accessors return it.
struct NodeRecord {
  NodeId node_id = 0;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
  std::uint32_t collection_id = kTopologyNone;
  std::uint32_t spatial_index = kTopologyNone;
};

// Record `row` of the node records (node_id 0 for a version-1 record, which holds no id).
NodeRecord read_node_record(const FixedTable& records, std::uint32_t nodes_version, std::uint64_t row);
// Record `index` of the spatial records.
SpatialMeta read_spatial_record(const FixedTable& records, std::uint64_t index);

// One decoded edge of a row block.
struct TopologyAdjEntry {
  std::uint64_t neighbour_row;
  std::uint32_t type_id;   // index into the edge type names
  std::uint32_t meta_ref;  // index into edgemeta.bin, or kTopologyNone
};

enum class EdgeDirection : std::uint8_t { Outgoing, Incoming };

// Values of a tagged-width list: 2-bit width tags (1, 2, 4 or 8 bytes), four to a tag byte, the
// first value in the lowest bits.
inline std::uint64_t tagged_width(const std::uint8_t* tags, std::uint64_t index) {
  return std::uint64_t{1} << ((tags[index >> 2] >> ((index & 3) * 2)) & 3);
}
// Reads value `index` at `*cursor` (zero-extended) and advances the cursor past it.
inline std::uint64_t read_tagged_value(const std::uint8_t* tags, std::uint64_t index, const std::uint8_t** cursor) {
  const std::uint64_t width = tagged_width(tags, index);
  std::uint64_t value = 0;
  std::memcpy(&value, *cursor, width);
  *cursor += width;
  return value;
}
// As read_tagged_value, where at least 8 bytes are readable at `*cursor`: one 8-byte load, masked
// to the value's width, instead of a copy of a width known only at run time.
inline std::uint64_t read_padded_tagged_value(const std::uint8_t* tags, std::uint64_t index,
                                              const std::uint8_t** cursor) {
  const unsigned code = (tags[index >> 2] >> ((index & 3) * 2)) & 3;
  std::uint64_t value = 0;
  std::memcpy(&value, *cursor, 8);
  *cursor += std::uint64_t{1} << code;
  return code == 3 ? value : value & ((std::uint64_t{1} << (8u << code)) - 1);
}
// The value bytes that `count` values take by their tags.
std::uint64_t tagged_values_size(const std::uint8_t* tags, std::uint64_t count);

// The edges of one row block, decoded while they are walked; nothing is allocated. Only made over
// a block whose sizes were checked, so every read stays inside it.
class TopologyAdjacency {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TopologyAdjEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TopologyAdjEntry;

    Iterator() = default;
    TopologyAdjEntry operator*() const { return {row_, load_u32(types_ + 4 * index_), load_u32(metas_ + 4 * index_)}; }
    // The types and metadata entries follow the values: a value's 8-byte load stays in the block.
    Iterator& operator++() {
      if (++index_ < count_) row_ += read_padded_tagged_value(tags_, index_, &cursor_);
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class TopologyAdjacency;
    const std::uint8_t* tags_ = nullptr;
    const std::uint8_t* cursor_ = nullptr;  // the next value
    const std::uint8_t* types_ = nullptr;
    const std::uint8_t* metas_ = nullptr;
    std::uint64_t count_ = 0;
    std::uint64_t index_ = 0;
    std::uint64_t row_ = 0;  // running sum of the deltas so far
  };

  TopologyAdjacency() = default;  // no edges
  // None when `block` is not a well-formed row block (its count, tags and lists overrun it).
  static std::optional<TopologyAdjacency> parse(std::string_view block);

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const;
  Iterator end() const;

 private:
  const std::uint8_t* tags_ = nullptr;
  const std::uint8_t* values_ = nullptr;
  const std::uint8_t* types_ = nullptr;
  const std::uint8_t* metas_ = nullptr;
  std::uint64_t count_ = 0;
};

// What the checks of the six required headers and dict.bin give.
struct TopologyLayout {
  std::vector<std::string> collection_names;
  std::vector<std::string> edge_type_names;
  std::uint64_t node_count = 0;
  std::uint32_t nodes_version = 0;
  std::uint64_t endpoint_count = 0;
};

// Throws IoError("topology: damaged <file>: <what>").
[[noreturn]] void throw_topology_damaged(std::string_view file, std::string_view what);
// Appends the 16-byte header: the magic padded to 8 bytes, version 2, a reserved 0.
void write_topology_header(std::string& out, std::string_view magic);
// Throws IoError("topology: bad or missing magic") or ("topology: version N newer than supported 2").
void check_topology_header(std::string_view bytes, std::string_view magic);
// A u32 count at `offset`, then per name a u16 length and the bytes (invalid UTF-8 replaced by
// U+FFFD); advances `offset` past the list. Throws IoError when the list runs past the end.
std::vector<std::string> read_u16_string_list(std::string_view bytes, std::uint64_t& offset);
// Checks the headers of the six required images, reads the name lists of dict.bin, and checks that
// the record, pair, offset and row tables the counts announce lie within their files. An endpoints
// image (empty: none) adds its rows to those the adjacency images must hold. Throws IoError.
TopologyLayout validate_topology(std::string_view nodes, std::string_view adj_fwd, std::string_view adj_rev,
                                 std::string_view idx, std::string_view slugs, std::string_view dict,
                                 std::string_view endpoints = {});
// The node records of a nodes.bin image (its header checked) against collections.bin and the
// `spatial_count` records of spatial.bin (none: no spatial.bin, whose indexes then read as none):
// each row list whole, ascending, within the nodes, the lists together holding exactly the
// (collection, row) pairs the records name, each spatial record named by exactly one node, and
// version-2 records in ascending id order, as written. One pass over the records, one over each
// list. Throws IoError naming the file found damaged.
void check_node_records(std::string_view nodes, std::uint32_t nodes_version, std::uint64_t node_count,
                        std::string_view collections, std::uint64_t names, std::optional<std::uint64_t> spatial_count);
// Entry `index` of an offset-table file of `count` entries; none when out of range or damaged.
std::optional<std::string_view> offset_table_entry(std::string_view image, std::uint64_t count, std::uint64_t index);
// The same, when valid UTF-8.
std::optional<std::string_view> offset_table_str(std::string_view image, std::uint64_t count, std::uint64_t index);
// The block of `row` in an adjacency image of `rows` rows; none when out of range or damaged.
std::optional<TopologyAdjacency> adjacency_block(std::string_view image, std::uint64_t rows, std::uint64_t row);
// A MetaRef pointing into edgemeta.bin: bit 31 set; kTopologyNone stays "no metadata".
inline MetaRef topology_meta_ref(std::uint32_t meta_ref) { return static_cast<MetaRef>(meta_ref | 0x80000000u); }

// The read-only view of one directory's topology set; nothing in it changes after open. Lookups by
// node id and adjacency walks read the mappings in place and allocate nothing. Accessors report no
// errors: what is out of range or damaged reads as absent.
class TopologyFiles {
 public:
  // Maps the set of `dir`: nodes, adj_fwd, adj_rev, idx, slugs, dict and collections must exist;
  // a missing edgemeta.bin, spatial.bin or endpoints.bin reads as empty. Checks headers, table
  // sizes and the counts of idx.bin and collections.bin; whether they say what nodes.bin says is
  // checked as they are read: a pair when a search finds it or misses (find_row), the row lists
  // whole before the first list or node record is read (every read of a record checks what a
  // collection's listing checks, so a damaged record fails a lookup by id as it fails a scan).
  // Throws IoError (the file's own error, or a damaged or newer set).
  static TopologyFiles open(const std::string& dir);

  TopologyFiles(TopologyFiles&&) noexcept = default;
  TopologyFiles& operator=(TopologyFiles&&) noexcept = default;

  std::uint64_t node_count() const { return node_count_; }
  // One past the last payload byte any node record addresses (saturating): the payload file must
  // be at least this long.
  std::uint64_t payload_end() const { return payload_end_; }
  std::uint64_t spatial_count() const { return spatial_count_; }
  std::uint32_t nodes_version() const { return nodes_version_; }
  std::uint64_t endpoint_count() const { return endpoint_count_; }
  const std::vector<std::string>& collection_names() const { return collection_names_; }
  const std::vector<std::string>& edge_type_names() const { return edge_type_names_; }
  // Per edge type id, the SeaHash of its name (the edge store's type id).
  const std::vector<std::uint64_t>& edge_type_hashes() const { return edge_type_hashes_; }
  // The collection id of a collection hash.
  std::optional<std::uint32_t> collection_id(std::uint64_t collection_hash) const;

  // The row of a node (never an endpoint row). Throws IoError when idx.bin leads to the row of
  // another node, or leads nowhere for a node of nodes.bin.
  std::optional<std::uint64_t> find_row(NodeId id) const;
  // Whether `row` is a node row; throws IoError when its record belongs to another node than `id`.
  bool row_holds(std::uint64_t row, NodeId id) const;
  // find_row() of each id, the searches run side by side.
  void find_rows(std::span<const NodeId> ids, std::span<std::optional<std::uint64_t>> rows) const;
  // Asks the cache for the row's node record and slug-table entry, for a caller about to read
  // several rows.
  void prefetch_row(std::uint64_t row) const;
  // Asks the cache for the row's slug bytes: reads its slug-table entry, so prefetch_row() it
  // first (for all the rows about to be read) to overlap those reads.
  void prefetch_slug(std::uint64_t row) const;
  // The adjacency row of a node or of an endpoint.
  std::optional<std::uint64_t> find_adjacency_row(NodeId id) const;
  std::optional<NodeRecord> node_record(std::uint64_t row) const;
  std::optional<std::string_view> slug(std::uint64_t row) const;
  // The id of a node row or endpoint row; none for a version-1 row whose slug is not UTF-8.
  std::optional<NodeId> row_node_id(std::uint64_t row) const;

  // The row's edges in one direction, neighbour rows ascending; empty when none or damaged.
  TopologyAdjacency adjacency_of_row(EdgeDirection direction, std::uint64_t row) const;
  // The entry as (neighbour id, edge type hash, MetaRef into edgemeta.bin); none when its neighbour
  // row or type id is out of range.
  std::optional<AdjEntry> resolve(const TopologyAdjEntry& entry) const;
  // Appends the resolved edges of `id` (a node or an endpoint) in one direction.
  void append_edges(EdgeDirection direction, NodeId id, std::vector<AdjEntry>& out) const;

  // The node ids of a collection's members in row order; none for an unknown collection. This and
  // the two below throw IoError when the row lists are damaged or disagree with nodes.bin.
  std::optional<std::vector<NodeId>> collection_node_ids(std::uint64_t collection_hash) const;
  // Visits those ids in row order until `visit` returns false; false, visiting none, for an unknown
  // collection or a damaged list.
  bool visit_collection_node_ids(std::uint64_t collection_hash, absl::FunctionRef<bool(NodeId)> visit) const;
  // The number of rows the collection's list holds, at least the ids visited; none as above.
  std::optional<std::uint64_t> collection_row_count(std::uint64_t collection_hash) const;
  // The count the collection's list gives, unchecked (the lists are not read): for a caller that
  // only compares it with a count of its own. None for an unknown collection or a damaged head.
  std::optional<std::uint64_t> listed_row_count(std::uint64_t collection_hash) const;
  // Makes the check of the row lists that the first read of a list or node record makes, now,
  // keeping its failure for every read that needs it: an open runs it beside its other work, so
  // that the first call after the open does not pay a pass over the node records.
  void check_ahead() const noexcept;
  std::optional<SpatialMeta> spatial_meta_of_row(std::uint64_t row) const;
  // The metadata text of edgemeta.bin entry `index`.
  std::optional<std::string_view> edge_meta_text(std::uint32_t index) const;

 private:
  TopologyFiles() = default;
  void check_lookup_files();
  void check_row_lists() const;
  void check_missing(NodeId id) const;
  void check_id_pairs() const;
  // row_node_id without the checks of the node records.
  std::optional<NodeId> row_id(std::uint64_t row) const;
  std::string_view image(EdgeDirection direction) const {
    return direction == EdgeDirection::Outgoing ? adj_fwd_.bytes() : adj_rev_.bytes();
  }
  FixedTable node_records() const {
    return FixedTable(nodes_.bytes(), kTopologyTableStart, node_count_, node_record_size(nodes_version_));
  }
  FixedTable id_pairs() const { return FixedTable(idx_.bytes(), kTopologyTableStart, idx_count_, kIdPairSize); }
  FixedTable endpoint_ids() const {
    return FixedTable(endpoints_.bytes(), kTopologyTableStart, endpoint_count_, kEndpointIdSize);
  }
  FixedTable spatial_records() const {
    return FixedTable(spatial_.bytes(), kTopologyTableStart, spatial_count_, kSpatialRecordSize);
  }

  MappedBytes nodes_, adj_fwd_, adj_rev_, idx_, slugs_, collections_, edgemeta_, spatial_, endpoints_;
  // Over the id pairs: a node's pair is searched within a few records. Made once the searches
  // so far would have paid for reading every pair (guide()); until then a search guesses over the
  // whole table, a few probes more, so the open reads no pair.
  const IdGuide& guide(std::uint64_t searches) const;
  mutable IdGuide id_guide_;
  mutable std::uint64_t unguided_searches_ = 0;
  mutable bool guided_ = false;
  std::vector<std::string> collection_names_;
  std::vector<std::string> edge_type_names_;
  std::vector<std::uint64_t> edge_type_hashes_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> collection_ids_;
  std::uint64_t node_count_ = 0;
  std::uint32_t nodes_version_ = 0;
  std::uint64_t idx_count_ = 0;
  std::uint64_t endpoint_count_ = 0;
  std::uint64_t collection_count_ = 0;
  // Whether the row lists were found whole and in agreement with nodes.bin (see check_row_lists).
  // Reads hold the database borrowed, one at a time.
  mutable bool row_lists_checked_ = false;
  mutable std::exception_ptr row_lists_failure_;  // what check_ahead found
  std::uint64_t edgemeta_count_ = 0;
  std::uint64_t spatial_count_ = 0;
  bool spatial_file_ = false;  // spatial.bin exists (a set may lack it: its indexes read as none)
  std::uint64_t payload_end_ = 0;
};

}  // namespace varnoke
