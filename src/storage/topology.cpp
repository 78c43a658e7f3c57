#include "storage/topology.h"

#include <algorithm>
#include <cerrno>

#include "common/coding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

constexpr std::uint64_t kHeaderSize = 16;

// The u64 count at 16 of an image whose count must be there.
std::uint64_t count_at_16(std::string_view image, std::string_view file) {
  if (image.size() < 24) throw_topology_damaged(file, "the file ends before its count");
  return read_u64_at(image, 16);
}

// The entries of an offset table lie back to back up to the end of the file: the last offset (at
// `end_at`, inside the image) must not lie past it, or a file cut short would lose its last entries
// without a word.
void check_entries_end(std::string_view image, std::string_view file, std::uint64_t end_at) {
  if (read_u64_at(image, end_at) > image.size())
    throw_topology_damaged(file, "the entries run past the end of the file");
}

// The entry count of an offset-table image whose n + 1 offsets must lie within it.
std::uint64_t offset_table_count(std::string_view image, std::string_view file) {
  const std::uint64_t n = count_at_16(image, file);
  if (!table_fits(image.size(), 24, n, 8) || !range_fits(image.size(), 24 + 8 * n, 8)) {
    throw_topology_damaged(file, "the offset table runs past the end of the file");
  }
  check_entries_end(image, file, 24 + 8 * n);
  return n;
}

// An adjacency image must hold the offsets of `rows` row blocks and the end offset.
void check_adjacency_rows(std::string_view image, std::string_view file, std::uint64_t rows) {
  if (!table_fits(image.size(), 32, rows, 8) || !range_fits(image.size(), 32 + 8 * rows, 8)) {
    throw_topology_damaged(file, "the row offsets run past the end of the file");
  }
  check_entries_end(image, file, 32 + 8 * rows);
}

// The bytes between the two u64 offsets at `pos` and `pos + 8`, when both lie within the image.
std::optional<std::string_view> bytes_between_offsets_at(std::string_view image, std::uint64_t pos) {
  if (!range_fits(image.size(), pos, 16)) return std::nullopt;
  const std::uint64_t start = read_u64_at(image, pos), end = read_u64_at(image, pos + 8);
  if (start > end || end > image.size()) return std::nullopt;
  return image.substr(start, end - start);
}

// Offset `index` of a table starting at `table` (no overflow for any index).
std::optional<std::uint64_t> table_slot(std::string_view image, std::uint64_t table, std::uint64_t index) {
  if (index > image.size() / 8) return std::nullopt;
  return table + 8 * index;
}

std::string empty_image(std::string_view magic, int zero_words) {
  std::string out;
  write_topology_header(out, magic);
  for (int i = 0; i < zero_words; ++i) put_u64(out, 0);
  return out;
}

// An optional file: its mapping, or none when it does not exist. Written, it holds at least its
// header: an empty one was cut, and must not pass for a missing one.
std::optional<MappedBytes> map_optional(const std::string& dir, const TopologyFileKind& kind) {
  std::optional<MappedBytes> image;
  try {
    image = MappedBytes::map_file(dir + "/" + std::string(kind.name));
  } catch (const IoError& error) {
    if (error.os_errno() == ENOENT) return std::nullopt;
    throw;
  }
  if (image->bytes().empty()) throw_topology_damaged(kind.name, "the file is empty");
  return image;
}

// A collection's row list: LEB128 count, tags, deltas.
struct RowList {
  std::uint64_t count = 0;
  const std::uint8_t* tags = nullptr;
  std::uint64_t room = 0;  // bytes after the count
};

// The list's count and tags, when they lie within the entry (its values not yet checked).
std::optional<RowList> row_list_head(std::string_view entry) {
  ByteReader in(entry);
  const std::optional<std::uint64_t> head = in.leb128_strict();
  if (!head) return std::nullopt;
  const std::uint64_t count = *head;
  entry = in.rest();
  if (count > entry.size()) return std::nullopt;  // every member takes at least one value byte
  const std::uint64_t tag_bytes = (count + 3) / 4;
  if (tag_bytes > entry.size()) return std::nullopt;
  return RowList{count, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()};
}

// Whether the values the tags describe fit in the entry.
bool row_list_whole(std::string_view entry) {
  const std::optional<RowList> list = row_list_head(entry);
  return list && tagged_values_size(list->tags, list->count) <= list->room - (list->count + 3) / 4;
}

// The rows of a whole row list until `visit` returns false.
template <class Visit>
void visit_rows(const RowList& list, Visit&& visit) {
  const std::uint8_t* cursor = list.tags + (list.count + 3) / 4;
  std::uint64_t row = 0;
  for (std::uint64_t i = 0; i < list.count; ++i) {
    row += read_tagged_value(list.tags, i, &cursor);
    if (!visit(row)) return;
  }
}

}  // namespace

// ---- Tagged widths and row blocks --------------------------------------------------------------

std::uint64_t tagged_values_size(const std::uint8_t* tags, std::uint64_t count) {
  std::uint64_t total = 0;
  const std::uint64_t full = count / 4;
  for (std::uint64_t i = 0; i < full; ++i) {
    const std::uint8_t t = tags[i];
    total += (1u << (t & 3)) + (1u << ((t >> 2) & 3)) + (1u << ((t >> 4) & 3)) + (1u << ((t >> 6) & 3));
  }
  for (std::uint64_t i = full * 4; i < count; ++i) total += tagged_width(tags, i);
  return total;
}

std::optional<TopologyAdjacency> TopologyAdjacency::parse(std::string_view block) {
  ByteReader in(block);
  const std::optional<std::uint64_t> head = in.leb128_strict();
  if (!head) return std::nullopt;
  const std::uint64_t count = *head;
  block = in.rest();
  TopologyAdjacency row;
  if (count == 0) return row;
  const std::uint64_t rest = block.size();
  if (count > rest / 9) return std::nullopt;  // each edge takes at least 1 + 4 + 4 bytes
  const std::uint64_t tag_bytes = (count + 3) / 4;
  const auto* tags = reinterpret_cast<const std::uint8_t*>(block.data());
  const std::uint64_t value_bytes = tagged_values_size(tags, count);
  if (tag_bytes + value_bytes + 8 * count > rest) return std::nullopt;
  row.tags_ = tags;
  row.values_ = tags + tag_bytes;
  row.types_ = row.values_ + value_bytes;
  row.metas_ = row.types_ + 4 * count;
  row.count_ = count;
  return row;
}

TopologyAdjacency::Iterator TopologyAdjacency::begin() const {
  Iterator it;
  it.tags_ = tags_;
  it.cursor_ = values_;
  it.types_ = types_;
  it.metas_ = metas_;
  it.count_ = count_;
  if (count_ > 0) it.row_ = read_padded_tagged_value(tags_, 0, &it.cursor_);
  return it;
}

TopologyAdjacency::Iterator TopologyAdjacency::end() const {
  Iterator it;
  it.index_ = count_;
  return it;
}

// ---- Fixed-width records ---------------------------------------------------------------------

NodeRecord read_node_record(const FixedTable& records, std::uint32_t nodes_version, std::uint64_t row) {
  const char* at = records.record(row);
  NodeRecord record;
  if (nodes_version >= 2) {
    record.node_id = load_u64(at);
    at += 8;
  }
  record.payload_offset = load_u64(at);
  record.payload_len = load_u32(at + 8);
  record.collection_id = load_u32(at + 12);
  record.spatial_index = load_u32(at + 16);
  return record;
}

SpatialMeta read_spatial_record(const FixedTable& records, std::uint64_t index) {
  const char* at = records.record(index);
  return SpatialMeta{load_f64(at),      load_f64(at + 8),  load_f64(at + 16),
                     load_f64(at + 24), load_f64(at + 32), load_f64(at + 40)};
}

// ---- Shared checks -----------------------------------------------------------------------------

void throw_topology_damaged(std::string_view file, std::string_view what) {
  throw IoError("topology: damaged " + std::string(file) + ": " + std::string(what));
}

void write_topology_header(std::string& out, std::string_view magic) {
  char padded[8] = {};
  std::memcpy(padded, magic.data(), std::min<std::size_t>(magic.size(), 8));
  out.append(padded, 8);
  put_u32(out, kTopologyVersion);
  put_u32(out, 0);
}

void check_topology_header(std::string_view bytes, std::string_view magic) {
  char padded[8] = {};
  std::memcpy(padded, magic.data(), std::min<std::size_t>(magic.size(), 8));
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), padded, 8) != 0) {
    throw IoError("topology: bad or missing magic");
  }
  const std::uint32_t version = read_u32_at(bytes, 8);
  if (version > kTopologyVersion) {
    throw IoError("topology: version " + std::to_string(version) + " newer than supported " +
                  std::to_string(kTopologyVersion));
  }
}

std::vector<std::string> read_u16_string_list(std::string_view bytes, std::uint64_t& offset) {
  constexpr std::string_view kListOverrun = "a name list runs past the end of the file";
  if (!range_fits(bytes.size(), offset, 4)) throw_topology_damaged(kDictFile.name, kListOverrun);
  const std::uint32_t count = read_u32_at(bytes, offset);
  offset += 4;
  std::vector<std::string> names;
  names.reserve(std::min<std::uint64_t>(count, (bytes.size() - offset) / 2));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!range_fits(bytes.size(), offset, 2)) throw_topology_damaged(kDictFile.name, kListOverrun);
    const std::uint16_t length = load_u16(bytes.data() + offset);
    offset += 2;
    if (!range_fits(bytes.size(), offset, length)) {
      throw_topology_damaged(kDictFile.name, "a name runs past the end of the file");
    }
    names.push_back(unicode::utf8_lossy(bytes.substr(offset, length)));
    offset += length;
  }
  return names;
}

TopologyLayout validate_topology(std::string_view nodes, std::string_view adj_fwd, std::string_view adj_rev,
                                 std::string_view idx, std::string_view slugs, std::string_view dict,
                                 std::string_view endpoints) {
  check_topology_header(nodes, kNodesFile.magic);
  check_topology_header(adj_fwd, kAdjFwdFile.magic);
  check_topology_header(adj_rev, kAdjRevFile.magic);
  check_topology_header(idx, kIdxFile.magic);
  check_topology_header(slugs, kSlugsFile.magic);
  check_topology_header(dict, kDictFile.magic);
  TopologyLayout layout;
  std::uint64_t offset = kHeaderSize;
  layout.collection_names = read_u16_string_list(dict, offset);
  layout.edge_type_names = read_u16_string_list(dict, offset);

  layout.nodes_version = read_u32_at(nodes, 8);
  const std::uint64_t n = count_at_16(nodes, kNodesFile.name);
  if (!table_fits(nodes.size(), kTopologyTableStart, n, node_record_size(layout.nodes_version))) {
    throw_topology_damaged(kNodesFile.name, "the node records run past the end of the file");
  }
  layout.node_count = n;
  if (!table_fits(idx.size(), kTopologyTableStart, count_at_16(idx, kIdxFile.name), kIdPairSize)) {
    throw_topology_damaged(kIdxFile.name, "the id pairs run past the end of the file");
  }
  if (!table_fits(slugs.size(), 24, n + 1, 8)) {
    throw_topology_damaged(kSlugsFile.name, "the offset table runs past the end of the file");
  }
  check_entries_end(slugs, kSlugsFile.name, 24 + 8 * n);

  if (!endpoints.empty()) {
    check_topology_header(endpoints, kEndpointsFile.magic);
    layout.endpoint_count = count_at_16(endpoints, kEndpointsFile.name);
    if (!table_fits(endpoints.size(), kTopologyTableStart, layout.endpoint_count, kEndpointIdSize)) {
      throw_topology_damaged(kEndpointsFile.name, "the ids run past the end of the file");
    }
  }
  const std::uint64_t rows = n + layout.endpoint_count;  // both bounded by their file sizes
  check_adjacency_rows(adj_fwd, kAdjFwdFile.name, rows);
  check_adjacency_rows(adj_rev, kAdjRevFile.name, rows);
  return layout;
}

std::optional<std::string_view> offset_table_entry(std::string_view image, std::uint64_t count, std::uint64_t index) {
  if (index >= count) return std::nullopt;
  std::optional<std::uint64_t> pos = table_slot(image, 24, index);
  if (!pos) return std::nullopt;
  return bytes_between_offsets_at(image, *pos);
}

std::optional<std::string_view> offset_table_str(std::string_view image, std::uint64_t count, std::uint64_t index) {
  std::optional<std::string_view> entry = offset_table_entry(image, count, index);
  if (!entry || !is_valid_utf8(*entry)) return std::nullopt;
  return entry;
}

std::optional<TopologyAdjacency> adjacency_block(std::string_view image, std::uint64_t rows, std::uint64_t row) {
  if (row >= rows) return std::nullopt;
  std::optional<std::uint64_t> pos = table_slot(image, 32, row);
  if (!pos) return std::nullopt;
  std::optional<std::string_view> block = bytes_between_offsets_at(image, *pos);
  if (!block) return std::nullopt;
  return TopologyAdjacency::parse(*block);
}

// ---- TopologyFiles -----------------------------------------------------------------------------

TopologyFiles TopologyFiles::open(const std::string& dir) {
  auto path = [&](const TopologyFileKind& kind) { return dir + "/" + std::string(kind.name); };
  TopologyFiles files;
  files.nodes_ = MappedBytes::map_file(path(kNodesFile));
  files.adj_fwd_ = MappedBytes::map_file(path(kAdjFwdFile));
  files.adj_rev_ = MappedBytes::map_file(path(kAdjRevFile));
  files.idx_ = MappedBytes::map_file(path(kIdxFile));
  files.slugs_ = MappedBytes::map_file(path(kSlugsFile));
  const std::string dict = File::open(path(kDictFile), OpenMode::Read).read_all();
  files.endpoints_ =
      map_optional(dir, kEndpointsFile).value_or(MappedBytes::owned(empty_image(kEndpointsFile.magic, 1)));

  TopologyLayout layout = validate_topology(files.nodes_.bytes(), files.adj_fwd_.bytes(), files.adj_rev_.bytes(),
                                            files.idx_.bytes(), files.slugs_.bytes(), dict, files.endpoints_.bytes());
  files.collection_names_ = std::move(layout.collection_names);
  files.edge_type_names_ = std::move(layout.edge_type_names);
  files.node_count_ = layout.node_count;
  files.nodes_version_ = layout.nodes_version;
  files.endpoint_count_ = layout.endpoint_count;
  files.idx_count_ = read_u64_at(files.idx_.bytes(), 16);
  files.edge_type_hashes_.reserve(files.edge_type_names_.size());
  for (const std::string& name : files.edge_type_names_) files.edge_type_hashes_.push_back(seahash(name));

  files.collections_ = MappedBytes::map_file(path(kCollectionsFile));
  check_topology_header(files.collections_.bytes(), kCollectionsFile.magic);
  files.collection_count_ = offset_table_count(files.collections_.bytes(), kCollectionsFile.name);

  std::string empty_meta = empty_image(kEdgeMetaFile.magic, 1);
  put_u64(empty_meta, 32);
  files.edgemeta_ = map_optional(dir, kEdgeMetaFile).value_or(MappedBytes::owned(std::move(empty_meta)));
  check_topology_header(files.edgemeta_.bytes(), kEdgeMetaFile.magic);
  files.edgemeta_count_ = offset_table_count(files.edgemeta_.bytes(), kEdgeMetaFile.name);

  for (std::uint32_t id = 0; id < files.collection_names_.size(); ++id) {
    files.collection_ids_[seahash(files.collection_names_[id])] = id;  // a repeated hash: the later id
  }

  std::optional<MappedBytes> spatial = map_optional(dir, kSpatialFile);
  files.spatial_file_ = spatial.has_value();
  files.spatial_ = spatial ? std::move(*spatial) : MappedBytes::owned(empty_image(kSpatialFile.magic, 1));
  check_topology_header(files.spatial_.bytes(), kSpatialFile.magic);
  files.spatial_count_ = count_at_16(files.spatial_.bytes(), kSpatialFile.name);
  if (!table_fits(files.spatial_.bytes().size(), kTopologyTableStart, files.spatial_count_, kSpatialRecordSize)) {
    throw_topology_damaged(kSpatialFile.name, "the records run past the end of the file");
  }
  files.check_lookup_files();
  return files;
}

namespace {

// A well-spread 64-bit value of a (key, row) pair. Sums of these over two listings of the same
// pairs are equal, in any order; a listing that differs by a pair gives another sum.
std::uint64_t pair_print(std::uint64_t key, std::uint64_t row) {
  std::uint64_t x = key ^ (row * 0x9E3779B97F4A7C15ull);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Paged reads find nodes through idx.bin and list collections from collections.bin, which the
// loading opens read only to check nodes.bin against: both must say what nodes.bin says, or a
// damaged byte would drop or add nodes in silence. The open checks what costs the same at any size (the counts); a
// search of idx.bin checks the pairs it finds against nodes.bin, and a miss asks nodes.bin too (see find_row); the row
// lists are checked whole before the first one is read (check_row_lists). The one pass over the node records left here
// gives the payload end.
void TopologyFiles::check_lookup_files() {
  const std::uint64_t width = node_record_size(nodes_version_);
  const char* at = nodes_.bytes().data() + kTopologyTableStart;
  // A version-2 record leads with its id; the fields after it are those of a version-1 record.
  const std::uint64_t fields = nodes_version_ >= 2 ? 8 : 0;
  for (std::uint64_t row = 0; row < node_count_; ++row, at += width) {
    const std::uint64_t offset = load_u64(at + fields);
    const std::uint32_t length = load_u32(at + fields + 8);
    payload_end_ = std::max(payload_end_, length > UINT64_MAX - offset ? UINT64_MAX : offset + length);
  }
  if (idx_count_ != node_count_) throw_topology_damaged(kIdxFile.name, "its id pairs do not count the nodes");
  if (nodes_version_ < 2) check_id_pairs();
  if (collection_count_ != collection_names_.size()) {
    throw_topology_damaged(kCollectionsFile.name, "its lists do not count the collections of dict.bin");
  }
}

void check_node_records(std::string_view nodes, std::uint32_t nodes_version, std::uint64_t node_count,
                        std::string_view collections, std::uint64_t names, std::optional<std::uint64_t> spatial_count) {
  const std::uint64_t collection_count = offset_table_count(collections, kCollectionsFile.name);
  if (collection_count != names) {
    throw_topology_damaged(kCollectionsFile.name, "its lists do not count the collections of dict.bin");
  }
  std::uint64_t node_members = 0, members_held = 0;
  const std::uint64_t width = node_record_size(nodes_version);
  const std::uint64_t fields = nodes_version >= 2 ? 8 : 0;
  const char* at = nodes.data() + kTopologyTableStart;
  bool ascending = true;
  // Each spatial record belongs to one node: a damaged index names another node's, or none.
  std::vector<bool> spatial_held(spatial_count.value_or(0));
  std::uint64_t spatial_refs = 0;
  bool spatial_whole = true;
  for (std::uint64_t row = 0; row < node_count; ++row, at += width) {
    const std::uint32_t collection = load_u32(at + fields + 12);
    if (collection < names) {
      node_members += pair_print(collection, row);
      ++members_held;
    }
    if (fields != 0 && row > 0) ascending &= load_u64(at - width) < load_u64(at);
    const std::uint32_t spatial = load_u32(at + fields + 16);
    if (!spatial_count || spatial == kTopologyNone) continue;
    if (spatial >= *spatial_count || spatial_held[spatial]) {
      spatial_whole = false;
      continue;
    }
    spatial_held[spatial] = true;
    ++spatial_refs;
  }
  std::uint64_t listed = 0, listed_members = 0;
  for (std::uint64_t c = 0; c < collection_count; ++c) {
    const std::optional<std::string_view> entry = offset_table_entry(collections, collection_count, c);
    if (!entry || !row_list_whole(*entry)) throw_topology_damaged(kCollectionsFile.name, "a row list is cut short");
    bool ordered = true;
    std::uint64_t previous = 0, index = 0;
    visit_rows(*row_list_head(*entry), [&](std::uint64_t row) {
      ordered = row < node_count && (index++ == 0 || row > previous);
      previous = row;
      listed_members += pair_print(c, row);
      return ordered;
    });
    if (!ordered)
      throw_topology_damaged(kCollectionsFile.name, "a row list is out of order or names rows past the nodes");
    listed += index;
  }
  if (listed != members_held || listed_members != node_members) {
    throw_topology_damaged(kCollectionsFile.name, "its row lists disagree with nodes.bin");
  }
  if (!ascending) throw_topology_damaged(kNodesFile.name, "its records are out of id order");
  if (!spatial_whole || (spatial_count && spatial_refs != *spatial_count)) {
    throw_topology_damaged(kNodesFile.name, "its records do not name each spatial record once");
  }
}

// Made once, before the first list or node record is read; a failure throws again at every read
// that needs one.
void TopologyFiles::check_row_lists() const {
  if (row_lists_checked_) return;
  if (row_lists_failure_) std::rethrow_exception(row_lists_failure_);
  const std::optional<std::uint64_t> spatial =
      spatial_file_ ? std::optional<std::uint64_t>(spatial_count_) : std::nullopt;
  check_node_records(nodes_.bytes(), nodes_version_, node_count_, collections_.bytes(), collection_names_.size(),
                     spatial);
  row_lists_checked_ = true;
}

// Version-1 records hold no id, so a miss cannot be asked of nodes.bin: the pairs are checked
// whole at the open instead, against the ids of the rows' slugs (one pass over each file).
void TopologyFiles::check_id_pairs() const {
  std::uint64_t node_ids = 0;
  for (std::uint64_t row = 0; row < node_count_; ++row) {
    if (const std::optional<NodeId> id = row_id(row)) node_ids += pair_print(*id, row);
  }
  const char* pair = idx_.bytes().data() + kTopologyTableStart;
  std::uint64_t pair_ids = 0;
  bool ordered = true;
  for (std::uint64_t i = 0; i < idx_count_; ++i, pair += kIdPairSize) {
    const NodeId id = load_u64(pair);
    const std::uint64_t row = load_u64(pair + 8);
    ordered &= (i == 0 || id > load_u64(pair - kIdPairSize)) && row < node_count_;
    pair_ids += pair_print(id, row);
  }
  if (!ordered) throw_topology_damaged(kIdxFile.name, "its id pairs are out of order or name rows past the nodes");
  if (pair_ids != node_ids) throw_topology_damaged(kIdxFile.name, "its id pairs disagree with nodes.bin");
}

// An id idx.bin does not lead to: nodes.bin, whose version-2 records are in id order and lead
// with their ids, must not hold it either, or idx.bin lost its pair.
void TopologyFiles::check_missing(NodeId id) const {
  if (nodes_version_ >= 2 && node_records().find_spread(id)) {
    throw_topology_damaged(kIdxFile.name, "its id pairs disagree with nodes.bin");
  }
}

std::optional<std::uint32_t> TopologyFiles::collection_id(std::uint64_t collection_hash) const {
  auto it = collection_ids_.find(collection_hash);
  if (it == collection_ids_.end()) return std::nullopt;
  return it->second;
}

bool TopologyFiles::row_holds(std::uint64_t row, NodeId id) const {
  if (row >= node_count_) return false;
  // A version-2 record leads with its node's id: a damaged pair never hands out another node's
  // record. A version-1 record holds none (its slug would have to be hashed).
  if (nodes_version_ >= 2 && node_records().u64_at(row) != id) {
    throw_topology_damaged(kIdxFile.name, "its id pairs disagree with nodes.bin");
  }
  return true;
}

const IdGuide& TopologyFiles::guide(std::uint64_t searches) const {
  // An unguided search costs a few cache misses more than a guided one, the guide about one per
  // 64 pairs read.
  if (!guided_ && (unguided_searches_ += searches) >= idx_count_ / 64) {
    id_guide_ = IdGuide(id_pairs());
    guided_ = true;
  }
  return id_guide_;
}

std::optional<std::uint64_t> TopologyFiles::find_row(NodeId id) const {
  check_row_lists();
  const FixedTable pairs = id_pairs();
  const std::optional<std::uint64_t> at = guide(1).find(pairs, id);
  if (!at || !row_holds(pairs.u64_at(*at, 8), id)) {
    check_missing(id);
    return std::nullopt;
  }
  return pairs.u64_at(*at, 8);
}

void TopologyFiles::find_rows(std::span<const NodeId> ids, std::span<std::optional<std::uint64_t>> rows) const {
  check_row_lists();
  const FixedTable pairs = id_pairs();
  guide(ids.size()).find_all(pairs, ids, rows);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::uint64_t> row = rows[i] ? std::optional(pairs.u64_at(*rows[i], 8)) : std::nullopt;
    rows[i] = row && row_holds(*row, ids[i]) ? row : std::nullopt;
    if (!rows[i]) check_missing(ids[i]);
  }
}

void TopologyFiles::prefetch_row(std::uint64_t row) const {
  if (row >= node_count_) return;
  __builtin_prefetch(node_records().record(row));
  if (const std::optional<std::uint64_t> slot = table_slot(slugs_.bytes(), 24, row);
      slot && *slot < slugs_.bytes().size()) {
    __builtin_prefetch(slugs_.bytes().data() + *slot);
  }
}

void TopologyFiles::prefetch_slug(std::uint64_t row) const {
  if (row >= node_count_) return;
  const std::string_view image = slugs_.bytes();
  if (const std::optional<std::uint64_t> slot = table_slot(image, 24, row);
      slot && range_fits(image.size(), *slot, 8)) {
    const std::uint64_t start = read_u64_at(image, *slot);
    if (start < image.size()) __builtin_prefetch(image.data() + start);
  }
}

std::optional<std::uint64_t> TopologyFiles::find_adjacency_row(NodeId id) const {
  if (std::optional<std::uint64_t> row = find_row(id)) return row;
  if (std::optional<std::uint64_t> at = endpoint_ids().find_spread(id)) return node_count_ + *at;
  return std::nullopt;
}

std::optional<NodeRecord> TopologyFiles::node_record(std::uint64_t row) const {
  if (row >= node_count_) return std::nullopt;
  check_row_lists();
  NodeRecord record = read_node_record(node_records(), nodes_version_, row);
  if (nodes_version_ < 2) {
    std::optional<std::string_view> text = slug(row);
    record.node_id = text ? seahash(*text) : 0;
  }
  return record;
}

std::optional<std::string_view> TopologyFiles::slug(std::uint64_t row) const {
  return offset_table_str(slugs_.bytes(), node_count_, row);
}

std::optional<NodeId> TopologyFiles::row_node_id(std::uint64_t row) const {
  if (row < node_count_) check_row_lists();
  return row_id(row);
}

std::optional<NodeId> TopologyFiles::row_id(std::uint64_t row) const {
  if (row < node_count_) {
    if (nodes_version_ >= 2) return node_records().u64_at(row);
    std::optional<std::string_view> text = slug(row);
    if (!text) return std::nullopt;
    return seahash(*text);
  }
  if (row - node_count_ < endpoint_count_) return endpoint_ids().u64_at(row - node_count_);
  return std::nullopt;
}

TopologyAdjacency TopologyFiles::adjacency_of_row(EdgeDirection direction, std::uint64_t row) const {
  return adjacency_block(image(direction), node_count_ + endpoint_count_, row).value_or(TopologyAdjacency());
}

std::optional<AdjEntry> TopologyFiles::resolve(const TopologyAdjEntry& entry) const {
  std::optional<NodeId> neighbour = row_node_id(entry.neighbour_row);
  if (!neighbour || entry.type_id >= edge_type_hashes_.size()) return std::nullopt;
  return AdjEntry{*neighbour, edge_type_hashes_[entry.type_id], topology_meta_ref(entry.meta_ref)};
}

void TopologyFiles::append_edges(EdgeDirection direction, NodeId id, std::vector<AdjEntry>& out) const {
  std::optional<std::uint64_t> row = find_adjacency_row(id);
  if (!row) return;
  for (const TopologyAdjEntry& entry : adjacency_of_row(direction, *row)) {
    if (std::optional<AdjEntry> edge = resolve(entry)) out.push_back(*edge);
  }
}

std::optional<std::vector<NodeId>> TopologyFiles::collection_node_ids(std::uint64_t collection_hash) const {
  std::vector<NodeId> ids;
  if (!visit_collection_node_ids(collection_hash, [&](NodeId node) {
        ids.push_back(node);
        return true;
      })) {
    return std::nullopt;
  }
  return ids;
}

bool TopologyFiles::visit_collection_node_ids(std::uint64_t collection_hash,
                                              absl::FunctionRef<bool(NodeId)> visit) const {
  std::optional<std::uint32_t> id = collection_id(collection_hash);
  if (!id || *id >= collection_count_) return false;
  check_row_lists();
  // Checked whole at the open: read only as far as the visit goes.
  visit_rows(*row_list_head(*offset_table_entry(collections_.bytes(), collection_count_, *id)), [&](std::uint64_t row) {
    if (row >= node_count_) return true;
    const std::optional<NodeId> node = row_node_id(row);
    return !node || visit(*node);
  });
  return true;
}

std::optional<std::uint64_t> TopologyFiles::collection_row_count(std::uint64_t collection_hash) const {
  std::optional<std::uint32_t> id = collection_id(collection_hash);
  if (!id || *id >= collection_count_) return std::nullopt;
  check_row_lists();
  return row_list_head(*offset_table_entry(collections_.bytes(), collection_count_, *id))->count;
}

std::optional<std::uint64_t> TopologyFiles::listed_row_count(std::uint64_t collection_hash) const {
  const std::optional<std::uint32_t> id = collection_id(collection_hash);
  if (!id || *id >= collection_count_) return std::nullopt;
  const std::optional<std::string_view> entry = offset_table_entry(collections_.bytes(), collection_count_, *id);
  if (!entry) return std::nullopt;
  const std::optional<RowList> head = row_list_head(*entry);
  if (!head) return std::nullopt;
  return head->count;
}

void TopologyFiles::check_ahead() const noexcept {
  try {
    check_row_lists();
  } catch (const IoError&) {
    row_lists_failure_ = std::current_exception();
  } catch (...) {
    // Out of memory: the first read that needs the check makes it again.
  }
}

std::optional<SpatialMeta> TopologyFiles::spatial_meta_of_row(std::uint64_t row) const {
  std::optional<NodeRecord> record = node_record(row);
  if (!record || record->spatial_index == kTopologyNone || record->spatial_index >= spatial_count_) return std::nullopt;
  return read_spatial_record(spatial_records(), record->spatial_index);
}

std::optional<std::string_view> TopologyFiles::edge_meta_text(std::uint32_t index) const {
  return offset_table_entry(edgemeta_.bytes(), edgemeta_count_, index);
}

}  // namespace varnoke
