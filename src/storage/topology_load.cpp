#include "storage/topology_load.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/worker_threads.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"

namespace varnoke {

// The set after its headers were checked, with the counts of the optional buffers.
struct TopologyDecoder::Layout {
  TopologyLayout layout;
  std::uint64_t rows = 0;  // nodes and endpoints
  std::uint64_t spatial_count = 0;
  std::uint64_t meta_count = 0;
  // adj_fwd.bin's entries and its rows that hold any: what the outgoing lists' block is made for.
  std::uint64_t fwd_entries = 0;
  std::uint64_t fwd_lists = 0;
};

namespace {

MappedBytes map_required(const std::string& dir, const TopologyFileKind& kind) {
  return MappedBytes::map_file(dir + "/" + std::string(kind.name));
}

// An optional file, empty when it does not exist. Written, it holds at least its header: an empty
// one was cut, and must not pass for a missing one.
MappedBytes map_optional(const std::string& dir, const TopologyFileKind& kind) {
  MappedBytes image;
  try {
    image = map_required(dir, kind);
  } catch (const IoError& error) {
    if (error.os_errno() == ENOENT) return {};
    throw;
  }
  if (image.bytes().empty()) throw_topology_damaged(kind.name, "the file is empty");
  return image;
}

using LoadLayout = TopologyDecoder::Layout;

// Everything the load follows must lie within its buffer, so that the load itself cannot fail.
LoadLayout check_loadable(const TopologyBuffers& b) {
  LoadLayout l{validate_topology(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict, b.endpoints)};
  const std::uint64_t n = l.layout.node_count;
  l.rows = n + l.layout.endpoint_count;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (!offset_table_entry(b.slugs, n, r)) throw_topology_damaged(kSlugsFile.name, "a slug lies outside the file");
  }
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    const std::optional<TopologyAdjacency> block = adjacency_block(b.adj_fwd, l.rows, r);
    if (!block) throw_topology_damaged(kAdjFwdFile.name, "a row block lies outside the file");
    l.fwd_entries += block->size();
    if (!block->empty()) ++l.fwd_lists;
  }
  if (!b.spatial.empty()) {
    if (b.spatial.size() < 24) throw_topology_damaged(kSpatialFile.name, "the file ends before its count");
    l.spatial_count = read_u64_at(b.spatial, 16);
    if (!table_fits(b.spatial.size(), kTopologyTableStart, l.spatial_count, kSpatialRecordSize)) {
      throw_topology_damaged(kSpatialFile.name, "the records run past the end of the file");
    }
  }
  // The load takes each node's collection and spatial record from its record: collections.bin must
  // say the same (a set written before it has none).
  if (!b.collections.empty()) {
    check_node_records(b.nodes, l.layout.nodes_version, n, b.collections, l.layout.collection_names.size(),
                       b.spatial.empty() ? std::nullopt : std::optional<std::uint64_t>(l.spatial_count));
  }
  if (!b.edgemeta.empty()) {
    if (b.edgemeta.size() < 24) throw_topology_damaged(kEdgeMetaFile.name, "the file ends before its count");
    l.meta_count = read_u64_at(b.edgemeta, 16);
    for (std::uint64_t i = 0; i < l.meta_count; ++i) {
      if (!offset_table_entry(b.edgemeta, l.meta_count, i)) {
        throw_topology_damaged(kEdgeMetaFile.name, "an entry lies outside the file");
      }
    }
  }
  return l;
}

std::optional<SpatialMeta> row_spatial_meta(const TopologyBuffers& b, const LoadLayout& l, const NodeRecord& record) {
  if (b.spatial.empty() || record.spatial_index == kTopologyNone || record.spatial_index >= l.spatial_count) {
    return std::nullopt;
  }
  const FixedTable records(b.spatial, kTopologyTableStart, l.spatial_count, kSpatialRecordSize);
  return read_spatial_record(records, record.spatial_index);
}

// The parsed metadata of an entry; none without one, or when it is not UTF-8 JSON text.
std::optional<json::Value> entry_meta(const TopologyBuffers& b, const LoadLayout& l, std::uint32_t meta_ref) {
  if (meta_ref == kTopologyNone || meta_ref >= l.meta_count) return std::nullopt;
  std::optional<std::string_view> text = offset_table_str(b.edgemeta, l.meta_count, meta_ref);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Below this many node rows, hashing the slugs costs less than starting a thread for half of them.
constexpr std::uint64_t kSlugsAside = 1u << 16;

// Edges with metadata a load keeps at most.
constexpr std::uint64_t kMaxLoadedMetas = UINT32_MAX;

// One kept edge's share of a DecodedLists print; `ordinal` is its place among the kept edges of
// its two rows. Both pairs of fields are spread over the word before the final mix, which tells any
// change of one edge's fields apart.
inline std::uint64_t edge_print(std::uint64_t from_row, std::uint64_t to_row, std::uint32_t type_id,
                                std::uint32_t meta_ref, std::uint64_t ordinal) {
  const std::uint64_t type_and_meta = (std::uint64_t{type_id} << 32) | meta_ref;
  std::uint64_t x = (from_row * 0x9E3779B97F4A7C15ULL + to_row) ^ (type_and_meta * 0xC2B2AE3D27D4EB4FULL + ordinal);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Adds the list of `id` that holds the entries of `room` before `end`, when there are any.
void keep_list(DecodedLists& lists, NodeId id, std::span<AdjEntry> room, const AdjEntry* end) {
  const auto kept = static_cast<std::size_t>(end - room.data());
  if (kept > 0) lists.lists.push_back(EdgeStore::LoadedList{id, room.first(kept)});
}

// The place of each kept edge of one row block among those of the same neighbour row, and whether
// the block lists its neighbour rows in order.
class PairOrdinals {
 public:
  std::uint64_t next(std::uint64_t neighbour_row) {
    if (count_ > 0 && neighbour_row < previous_) ordered_ = false;
    ordinal_ = count_ > 0 && neighbour_row == previous_ ? ordinal_ + 1 : 0;
    previous_ = neighbour_row;
    ++count_;
    return ordinal_;
  }
  bool ordered() const { return ordered_; }

 private:
  std::uint64_t previous_ = 0;
  std::uint64_t ordinal_ = 0;
  std::uint64_t count_ = 0;
  bool ordered_ = true;
};

// Turns the rows the entries of kept lists hold into the rows' ids a few lists behind the decode:
// each row's id is asked for as its entry is written, and read once the decode has moved on, while
// the entries are still in cache (read as the entries come, each would wait for memory).
class RowsToIds {
 public:
  RowsToIds(std::span<const NodeId> row_ids, const std::vector<EdgeStore::LoadedList>& lists)
      : row_ids_(row_ids), lists_(lists) {}

  [[gnu::always_inline]] void ask(std::uint64_t row) const { __builtin_prefetch(&row_ids_[row]); }
  // After each row: resolves the lists kept more than kBehind lists back.
  void catch_up() {
    while (lists_.size() - done_ > kBehind) resolve(lists_[done_++]);
  }
  void finish() {
    while (done_ < lists_.size()) resolve(lists_[done_++]);
  }

 private:
  static constexpr std::size_t kBehind = 4;

  void resolve(const EdgeStore::LoadedList& list) const {
    for (AdjEntry& entry : list.room) entry.neighbour = row_ids_[entry.neighbour];
  }

  std::span<const NodeId> row_ids_;
  const std::vector<EdgeStore::LoadedList>& lists_;
  std::size_t done_ = 0;
};

}  // namespace

TopologyBuffers buffers_of(const TopologyImages& images) {
  return TopologyBuffers{images.nodes, images.adj_fwd, images.adj_rev,  images.idx,         images.slugs,
                         images.dict,  images.spatial, images.edgemeta, images.collections, images.endpoints};
}

TopologyBuffers buffers_of(const MappedTopologyFiles& files) {
  return TopologyBuffers{files.nodes.bytes(),    files.adj_fwd.bytes(),  files.adj_rev.bytes(),
                         files.idx.bytes(),      files.slugs.bytes(),    files.dict.bytes(),
                         files.spatial.bytes(),  files.edgemeta.bytes(), files.collections.bytes(),
                         files.endpoints.bytes()};
}

namespace {

// The files of `dir`, each taken by `required` or `optional` (read or mapped).
template <class Files, class Required, class Optional>
Files topology_files(const std::string& dir, Required required, Optional optional) {
  Files files;
  files.nodes = required(dir, kNodesFile);
  files.adj_fwd = required(dir, kAdjFwdFile);
  files.adj_rev = required(dir, kAdjRevFile);
  files.idx = required(dir, kIdxFile);
  files.slugs = required(dir, kSlugsFile);
  files.dict = required(dir, kDictFile);
  files.spatial = optional(dir, kSpatialFile);
  files.edgemeta = optional(dir, kEdgeMetaFile);
  files.collections = optional(dir, kCollectionsFile);
  files.endpoints = optional(dir, kEndpointsFile);
  return files;
}

}  // namespace

MappedTopologyFiles map_topology_files(const std::string& dir) {
  return topology_files<MappedTopologyFiles>(dir, map_required, map_optional);
}

TopologyDecoder::TopologyDecoder(const TopologyBuffers& buffers)
    : buffers_(buffers), layout_(std::make_shared<const Layout>(check_loadable(buffers))) {
  const Layout& l = *layout_;
  const std::uint64_t n = l.layout.node_count;
  row_ids_.resize(l.rows);
  // The slugs are checked and hashed in two halves side by side where the caller may use two CPUs
  // and they are many: the load's threads start once every row's id is known.
  const std::size_t shares = n >= kSlugsAside && caller_cpu_count() >= 2 ? 2 : 1;
  std::vector<std::vector<std::uint64_t>> without(shares);
  const std::vector<std::exception_ptr> failures = run_on_threads(shares, [&](std::size_t share) {
    const std::uint64_t begin = n / shares * share;
    const std::uint64_t end = share + 1 == shares ? n : begin + n / shares;
    for (std::uint64_t r = begin; r < end; ++r) {
      if (const std::optional<std::string_view> slug = offset_table_str(buffers_.slugs, n, r)) {
        row_ids_[r] = seahash(*slug);
      } else {
        without[share].push_back(r);
      }
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  const FixedTable endpoints(buffers_.endpoints, kTopologyTableStart, l.layout.endpoint_count, kEndpointIdSize);
  for (std::uint64_t i = 0; i < endpoints.size(); ++i) row_ids_[n + i] = endpoints.u64_at(i);
  for (const std::vector<std::uint64_t>& rows : without) {
    if (rows.empty()) continue;
    if (row_has_id_.empty()) row_has_id_.assign(l.rows, true);
    for (std::uint64_t r : rows) row_has_id_[r] = false;
    rows_without_id_ += rows.size();
  }
  if (rows_without_id_ == 0) return;
  node_rows_.reserve(n - rows_without_id_);
  for (std::uint64_t r = 0; r < n; ++r) {
    if (row_has_id_[r]) node_rows_.push_back(r);
  }
}

const std::vector<std::string>& TopologyDecoder::edge_type_names() const { return layout_->layout.edge_type_names; }

std::uint64_t TopologyDecoder::meta_count() const { return layout_->meta_count; }

std::size_t TopologyDecoder::node_count() const { return layout_->layout.node_count - rows_without_id_; }

DecodedTopologyNode TopologyDecoder::node(std::size_t i) const {
  const Layout& l = *layout_;
  const std::uint64_t n = l.layout.node_count;
  const std::uint64_t r = node_row(i);
  const FixedTable records(buffers_.nodes, kTopologyTableStart, n, node_record_size(l.layout.nodes_version));
  const NodeRecord record = read_node_record(records, l.layout.nodes_version, r);
  DecodedTopologyNode node;
  node.node_id = row_ids_[r];
  node.slug = *offset_table_entry(buffers_.slugs, n, r);  // checked when the row's id was read
  const std::vector<std::string>& names = l.layout.collection_names;
  if (record.collection_id < names.size()) node.collection = names[record.collection_id];
  node.spatial_meta = row_spatial_meta(buffers_, l, record);
  node.payload_offset = record.payload_offset;
  node.payload_len = record.payload_len;
  return node;
}

OutgoingEdges TopologyDecoder::decode_outgoing(std::span<const std::uint64_t> type_hashes,
                                               EdgeMetaSink store_meta) const {
  const TopologyBuffers& b = buffers_;
  const Layout& l = *layout_;
  const std::uint64_t type_count = l.layout.edge_type_names.size();
  OutgoingEdges out;
  out.meta_refs.assign(l.meta_count, kNoMeta);
  out.last_edge_of_type.assign(type_count, OutgoingEdges::kNoEdge);
  std::vector<bool> meta_named(l.meta_count);
  std::uint64_t metas = 0;
  DecodedLists& lists = out.lists;
  lists.block = std::make_unique<EdgeStore::ListBlock>(l.fwd_lists, l.fwd_entries);
  lists.lists.reserve(l.fwd_lists);
  RowsToIds ids(row_ids_, lists.lists);
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    if (r == l.layout.node_count) lists.endpoint_lists_from = lists.lists.size();
    if (!has_id(r)) continue;
    const TopologyAdjacency block = *adjacency_block(b.adj_fwd, l.rows, r);  // checked by check_loadable
    if (block.empty()) continue;
    const std::span<AdjEntry> room = lists.block->carve(block.size());
    AdjEntry* next = room.data();
    PairOrdinals ordinals;
    for (const TopologyAdjEntry& entry : block) {
      const std::uint64_t target = entry.neighbour_row;
      if (target >= l.rows || entry.type_id >= type_count) continue;
      std::optional<json::Value> meta;
      if (entry.meta_ref < l.meta_count) meta = entry_meta(b, l, entry.meta_ref);
      if (meta && metas++ >= kMaxLoadedMetas) {
        throw_topology_damaged(kEdgeMetaFile.name, "more entries hold metadata than a load can keep");
      }
      if (!has_id(target)) continue;
      const std::uint64_t ordinal = ordinals.next(target);
      MetaRef ref = kNoMeta;
      if (meta) ref = store_meta(row_ids_[r], entry.type_id, std::move(*meta));
      if (entry.meta_ref < l.meta_count) {
        if (meta_named[entry.meta_ref]) out.incoming_readable = false;
        meta_named[entry.meta_ref] = true;
        out.meta_refs[entry.meta_ref] = ref;
      }
      lists.print += edge_print(r, target, entry.type_id, entry.meta_ref, ordinal);
      out.last_edge_of_type[entry.type_id] = lists.edges++;
      ids.ask(target);
      *next++ = AdjEntry{target, type_hashes[entry.type_id], ref};
    }
    if (!ordinals.ordered()) out.incoming_readable = false;
    keep_list(lists, row_ids_[r], room, next);
    ids.catch_up();
  }
  if (l.rows == l.layout.node_count) lists.endpoint_lists_from = lists.lists.size();
  ids.finish();
  return out;
}

std::optional<DecodedLists> TopologyDecoder::decode_incoming(std::span<const std::uint64_t> type_hashes,
                                                             std::span<const MetaRef> meta_refs) const {
  const TopologyBuffers& b = buffers_;
  const Layout& l = *layout_;
  const std::uint64_t type_count = l.layout.edge_type_names.size();
  DecodedLists lists;
  std::uint64_t entries_left = l.fwd_entries;
  lists.block = std::make_unique<EdgeStore::ListBlock>(l.rows, entries_left);
  // Room for a list per row that can hold one, so that the lists are not copied at each regrowth;
  // the room they leave unused is never touched.
  lists.lists.reserve(std::min(l.rows, entries_left));
  RowsToIds ids(row_ids_, lists.lists);
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    if (r == l.layout.node_count) lists.endpoint_lists_from = lists.lists.size();
    if (!has_id(r)) continue;
    const std::optional<TopologyAdjacency> block = adjacency_block(b.adj_rev, l.rows, r);
    if (!block || block->size() > entries_left) return std::nullopt;
    if (block->empty()) continue;
    entries_left -= block->size();
    const std::span<AdjEntry> room = lists.block->carve(block->size());
    AdjEntry* next = room.data();
    PairOrdinals ordinals;
    std::uint64_t previous = 0;
    for (const TopologyAdjEntry& entry : *block) {
      const std::uint64_t source = entry.neighbour_row;
      if (source < previous) return std::nullopt;
      previous = source;
      if (source >= l.rows || entry.type_id >= type_count || !has_id(source)) continue;
      const std::uint64_t ordinal = ordinals.next(source);
      const MetaRef ref = entry.meta_ref < meta_refs.size() ? meta_refs[entry.meta_ref] : kNoMeta;
      lists.print += edge_print(source, r, entry.type_id, entry.meta_ref, ordinal);
      ++lists.edges;
      ids.ask(source);
      *next++ = AdjEntry{source, type_hashes[entry.type_id], ref};
    }
    keep_list(lists, row_ids_[r], room, next);
    ids.catch_up();
  }
  if (l.rows == l.layout.node_count) lists.endpoint_lists_from = lists.lists.size();
  ids.finish();
  return lists;
}

}  // namespace varnoke
