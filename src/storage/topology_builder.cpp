/*
 * Turns nodes and edges held in memory into ten byte strings, one per file, without touching the
 * disk. Every id is first given a row number, nodes first and then ids that only edges name,
 * because the adjacency files refer to rows and not ids. One pass over the nodes writes their
 * records and collects collection members; one pass over the edges resolves ends, types and
 * metadata to numbers. Those resolved edges are then grouped twice, by source and by target, for
 * the two adjacency files. Counts and offsets not yet known are reserved as zeros and stored once
 * the data behind them is appended.
 */
#include "storage/topology_builder.h"

#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "storage/topology.h"

namespace varnoke {

namespace {

constexpr std::size_t kMaxNameBytes = 65535;           // dict.bin stores name lengths as u16
constexpr std::uint64_t kMaxMetaEntries = 0x7FFFFFFF;  // entry 0x7FFFFFFF would read back as "no metadata"

// Names in id order; a new name gets the next id.
class NameTable {
 public:
  explicit NameTable(std::string_view kind) : kind_(kind) {}

  // Keeps views, not copies, so the strings passed in must outlive the table. Length is checked
  // only for a new name, since a known one has already passed.
  std::uint32_t id_of(std::string_view name) {
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    if (name.size() > kMaxNameBytes) {
      throw Error("topology: " + std::string(kind_) + " name of " + std::to_string(name.size()) +
                  " bytes is longer than 65535 bytes");
    }
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    ids_.emplace(name, id);
    return id;
  }
  std::size_t size() const { return names_.size(); }

  // The u16 cast cannot cut a length, because id_of refuses longer names.
  void encode(std::string& out) const {
    put_u32(out, static_cast<std::uint32_t>(names_.size()));
    for (std::string_view name : names_) {
      put_u16(out, static_cast<std::uint16_t>(name.size()));
      out.append(name);
    }
  }

 private:
  std::string_view kind_;
  std::vector<std::string_view> names_;
  absl::flat_hash_map<std::string_view, std::uint32_t> ids_;
};

// A file of header, entry count, n + 1 absolute offsets and the entries back to back.
class OffsetTableWriter {
 public:
  // The count is fixed up front because the offset slots precede the entries: with 2 entries the
  // three slots fill bytes 24 to 47 and the first entry starts at 48. Exactly `count` entries must
  // be begun before finish().
  OffsetTableWriter(std::string_view magic, std::uint64_t count) : count_(count) {
    write_topology_header(out_, magic);
    put_u64(out_, count);
    out_.resize(24 + 8 * (count + 1));
  }
  // Starts the next entry; the caller appends its bytes to the returned buffer.
  std::string& begin_entry() {
    // An entry's start is also the end of the one before it, so the previous entry must be
    // complete by now.
    store_u64(out_, 24 + 8 * next_++, out_.size());
    return out_;
  }
  void add(std::string_view entry) { begin_entry().append(entry); }
  std::string finish() {
    // The extra offset closes the last entry. The buffer is moved out, so the writer is spent
    // afterwards.
    store_u64(out_, 24 + 8 * count_, out_.size());
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t count_;
  std::uint64_t next_ = 0;
};

// An edge with its ends as rows and its type as an id; meta_ref is its entry in the metadata file,
// or kTopologyNone.
struct ResolvedEdge {
  std::uint64_t from_row;
  std::uint64_t to_row;
  std::uint32_t type_id;
  std::uint32_t meta_ref;
};

struct AdjItem {
  std::uint64_t neighbour_row;
  std::uint32_t type_id;
  std::uint32_t meta_ref;
};

// Every row's edges in one direction: items[starts[r], starts[r + 1]), neighbour rows ascending,
// edges to one neighbour in input order.
struct RowLists {
  std::vector<std::uint64_t> starts;
  std::vector<AdjItem> items;
};

// A counting sort by row, then a sort within each row. With 3 rows and edges leaving rows 0, 2, 0,
// the counts give starts {0, 2, 0, 1} and the running sum {0, 2, 2, 3}: row 0 owns items 0 and 1,
// row 1 none, row 2 item 2.
RowLists group_by_row(const std::vector<ResolvedEdge>& edges, std::uint64_t rows, EdgeDirection direction) {
  const bool outgoing = direction == EdgeDirection::Outgoing;
  RowLists lists;
  lists.starts.assign(rows + 1, 0);
  // Counted one slot late, so that the running sum leaves each row's start, not its end, at its
  // own index.
  for (const ResolvedEdge& e : edges) ++lists.starts[(outgoing ? e.from_row : e.to_row) + 1];
  for (std::uint64_t r = 0; r < rows; ++r) lists.starts[r + 1] += lists.starts[r];
  lists.items.resize(edges.size());
  // Write cursors, copied so that filling the items leaves `starts` intact.
  std::vector<std::uint64_t> next(lists.starts.begin(), lists.starts.end() - 1);
  for (const ResolvedEdge& e : edges) {
    const std::uint64_t row = outgoing ? e.from_row : e.to_row;
    lists.items[next[row]++] = AdjItem{outgoing ? e.to_row : e.from_row, e.type_id, e.meta_ref};
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Must be stable: parallel edges between two rows then keep the same order in both directions,
    // and the decoder's edge_print mixes in that place, so prints of the two directions would
    // differ otherwise.
    std::stable_sort(lists.items.begin() + static_cast<std::ptrdiff_t>(lists.starts[r]),
                     lists.items.begin() + static_cast<std::ptrdiff_t>(lists.starts[r + 1]),
                     [](const AdjItem& a, const AdjItem& b) { return a.neighbour_row < b.neighbour_row; });
  }
  return lists;
}

// Appends a LEB128 count and the tagged-width list of the ascending `rows` as deltas.
void append_row_list(std::string& out, std::span<const std::uint64_t> rows, std::vector<std::uint64_t>& deltas,
                     std::string& tags, std::string& values) {
  // The last three parameters are scratch space, passed in so that their memory is reused from
  // list to list.
  deltas.clear();
  std::uint64_t previous = 0;
  for (std::uint64_t row : rows) {
    // Ascending input keeps the subtraction from wrapping; the first delta is the row itself. Rows
    // 5, 5, 300 become 5, 0, 295, written as count 03, tag byte 10 and values 05 00 27 01 in hex.
    deltas.push_back(row - previous);
    previous = row;
  }
  tags.clear();
  values.clear();
  encode_tagged_widths(deltas, tags, values);
  // The count leads because the number of tag bytes follows from it. An empty list is the single
  // byte 0.
  put_uleb128(out, rows.size());
  out += tags;
  out += values;
}

std::string encode_adjacency_file(std::string_view magic, const RowLists& lists, std::uint64_t rows) {
  std::string out;
  write_topology_header(out, magic);
  put_u64(out, rows);
  // Where the first row block starts, right after the offsets: 32 + 8 * (rows + 1), so 64 for 3
  // rows.
  put_u64(out, 8 * rows + 40);
  out.resize(32 + 8 * (rows + 1));
  std::vector<std::uint64_t> neighbours, deltas;
  std::string tags, values;
  for (std::uint64_t r = 0; r < rows; ++r) {
    store_u64(out, 32 + 8 * r, out.size());
    const std::span<const AdjItem> row(lists.items.data() + lists.starts[r], lists.starts[r + 1] - lists.starts[r]);
    neighbours.clear();
    for (const AdjItem& item : row) neighbours.push_back(item.neighbour_row);
    append_row_list(out, neighbours, deltas, tags, values);
    // Types and metadata refs follow as two fixed-width columns in the neighbours' order, so
    // position k in each belongs to the same edge.
    for (const AdjItem& item : row) put_u32(out, item.type_id);
    for (const AdjItem& item : row) put_u32(out, item.meta_ref);
  }
  store_u64(out, 32 + 8 * rows, out.size());
  return out;
}

// Node rows first, then the endpoint rows: ids named by edges that are not nodes, ascending.
struct RowMap {
  absl::flat_hash_map<NodeId, std::uint64_t> rows;
  std::vector<NodeId> endpoints;
};

// With nodes 10 and 20 and edges 20 to 7 and 7 to 30, the endpoints gather as 7, 7, 30, shrink to
// 7, 30 and get rows 2 and 3.
RowMap map_rows(std::span<const TopologyNodeEntry> nodes, std::span<const TopologyEdgeEntry> edges) {
  RowMap map;
  map.rows.reserve(nodes.size());
  for (std::uint64_t r = 0; r < nodes.size(); ++r) map.rows.try_emplace(nodes[r].node_id, r);
  for (const TopologyEdgeEntry& edge : edges) {
    for (NodeId id : {edge.from, edge.to}) {
      // The map holds only nodes during this loop, so an endpoint is pushed each time an edge
      // names it; the sort and unique below drop the repeats.
      if (!map.rows.contains(id)) map.endpoints.push_back(id);
    }
  }
  std::sort(map.endpoints.begin(), map.endpoints.end());
  map.endpoints.erase(std::unique(map.endpoints.begin(), map.endpoints.end()), map.endpoints.end());
  for (std::uint64_t i = 0; i < map.endpoints.size(); ++i) map.rows.emplace(map.endpoints[i], nodes.size() + i);
  return map;
}

// Pairs of id and row in id order, for nodes only. Input already sorted by id skips the sort.
std::string encode_idx(std::span<const TopologyNodeEntry> nodes) {
  std::vector<std::pair<NodeId, std::uint64_t>> pairs;
  pairs.reserve(nodes.size());
  for (std::uint64_t r = 0; r < nodes.size(); ++r) pairs.emplace_back(nodes[r].node_id, r);
  if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
  std::string out;
  out.reserve(24 + 16 * pairs.size());
  write_topology_header(out, kIdxFile.magic);
  put_u64(out, pairs.size());
  for (const auto& [id, row] : pairs) {
    put_u64(out, id);
    put_u64(out, row);
  }
  return out;
}

// Position i here is row node count + i, which is how the decoder assigns these ids to rows.
std::string encode_endpoints(const std::vector<NodeId>& endpoints) {
  std::string out;
  write_topology_header(out, kEndpointsFile.magic);
  put_u64(out, endpoints.size());
  for (NodeId id : endpoints) put_u64(out, id);
  return out;
}

}  // namespace

void encode_tagged_widths(std::span<const std::uint64_t> values, std::string& tags, std::string& bytes) {
  const std::size_t first_tag = tags.size();
  // Four 2-bit codes share a byte, rounded up; the zero fill lets the codes be ORed in.
  tags.append((values.size() + 3) / 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t v = values[i];
    // The code is the base-2 logarithm of the width: 255 gets 0 for one byte, 256 gets 1 for two.
    const unsigned code = v < 0x100 ? 0 : v < 0x10000 ? 1 : v <= 0xFFFFFFFF ? 2 : 3;
    // The first value takes the lowest bits: value 5 lands in tag byte 1, bits 2 and 3.
    tags[first_tag + i / 4] = static_cast<char>(tags[first_tag + i / 4] | (code << (2 * (i % 4))));
    char le[8];
    std::memcpy(le, &v, 8);
    // Little-endian order puts the low bytes first, so the bytes left out are all zero.
    bytes.append(le, std::size_t{1} << code);
  }
}

TopologyImages build_topology_files(std::span<const TopologyNodeEntry> nodes,
                                    std::span<const TopologyEdgeEntry> edges) {
  const std::uint64_t n = nodes.size();
  RowMap row_map = map_rows(nodes, edges);
  const std::uint64_t rows = n + row_map.endpoints.size();
  NameTable collections("collection"), types("edge type");
  std::vector<std::vector<std::uint64_t>> members;  // by collection id
  TopologyImages images;

  images.nodes.reserve(24 + 32 * n);
  write_topology_header(images.nodes, kNodesFile.magic);
  put_u64(images.nodes, n);
  write_topology_header(images.spatial, kSpatialFile.magic);
  // Holds the place of the record count, which is stored after the loop.
  put_u64(images.spatial, 0);
  std::uint32_t spatial_count = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    const TopologyNodeEntry& node = nodes[r];
    std::uint32_t collection_id = kTopologyNone;
    if (!node.collection.empty()) {
      collection_id = collections.id_of(node.collection);
      // Ids are dense, so an id equal to the size means a name seen for the first time.
      if (collection_id == members.size()) members.emplace_back();
      // Rows are visited in ascending order, as append_row_list needs for its deltas.
      members[collection_id].push_back(r);
    }
    std::uint32_t spatial_index = kTopologyNone;
    if (const std::optional<SpatialMeta>& meta = node.spatial_meta) {
      spatial_index = spatial_count++;
      for (double v : {meta->centroid_lat, meta->centroid_lon, meta->bbox_min_lat, meta->bbox_min_lon,
                       meta->bbox_max_lat, meta->bbox_max_lon}) {
        put_f64(images.spatial, v);
      }
    }
    put_u64(images.nodes, node.node_id);
    put_u64(images.nodes, node.payload_offset);
    put_u32(images.nodes, node.payload_len);
    put_u32(images.nodes, collection_id);
    put_u32(images.nodes, spatial_index);
    // Brings the record to 32 bytes: two u64 and four u32.
    put_u32(images.nodes, 0);
  }
  store_u64(images.spatial, 16, spatial_count);

  std::vector<ResolvedEdge> resolved;
  resolved.reserve(edges.size());
  std::vector<std::string_view> metas;
  for (const TopologyEdgeEntry& edge : edges) {
    std::uint32_t meta_ref = kTopologyNone;
    if (edge.meta) {
      if (metas.size() >= kMaxMetaEntries) throw Error("topology: too many edges with metadata");
      meta_ref = static_cast<std::uint32_t>(metas.size());
      // Equal texts still get an entry each: decode_outgoing clears incoming_readable when two
      // edges name the same entry.
      metas.push_back(*edge.meta);
    }
    // The lookups cannot miss, since map_rows entered both ends of every edge.
    resolved.push_back(
        ResolvedEdge{row_map.rows.at(edge.from), row_map.rows.at(edge.to), types.id_of(edge.edge_type), meta_ref});
  }

  OffsetTableWriter edgemeta(kEdgeMetaFile.magic, metas.size());
  for (std::string_view text : metas) edgemeta.add(text);
  images.edgemeta = edgemeta.finish();

  images.adj_fwd =
      encode_adjacency_file(kAdjFwdFile.magic, group_by_row(resolved, rows, EdgeDirection::Outgoing), rows);
  images.adj_rev =
      encode_adjacency_file(kAdjRevFile.magic, group_by_row(resolved, rows, EdgeDirection::Incoming), rows);
  images.idx = encode_idx(nodes);

  OffsetTableWriter slugs(kSlugsFile.magic, n);
  for (const TopologyNodeEntry& node : nodes) slugs.add(node.slug);
  images.slugs = slugs.finish();

  OffsetTableWriter collection_lists(kCollectionsFile.magic, members.size());
  std::vector<std::uint64_t> deltas;
  std::string tags, values;
  for (const std::vector<std::uint64_t>& list : members) {
    // Encodes straight into the writer's buffer, between two offsets.
    append_row_list(collection_lists.begin_entry(), list, deltas, tags, values);
  }
  images.collections = collection_lists.finish();

  write_topology_header(images.dict, kDictFile.magic);
  // Two tables back to back, each led by its own count; collections come first.
  collections.encode(images.dict);
  types.encode(images.dict);
  images.endpoints = encode_endpoints(row_map.endpoints);
  return images;
}

// The pairs hold references, so `images` must outlive the returned array.
std::array<TopologyImage, 10> topology_file_images(const TopologyImages& images) {
  return {{{kNodesFile, images.nodes},
           {kAdjFwdFile, images.adj_fwd},
           {kAdjRevFile, images.adj_rev},
           {kIdxFile, images.idx},
           {kSlugsFile, images.slugs},
           {kDictFile, images.dict},
           {kSpatialFile, images.spatial},
           {kEdgeMetaFile, images.edgemeta},
           {kCollectionsFile, images.collections},
           {kEndpointsFile, images.endpoints}}};
}

}  // namespace varnoke
