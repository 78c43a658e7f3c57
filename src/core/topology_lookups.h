// The topology side of node and edge lookups in paged mode: what the mapped topology files hold,
// seen through the changes made since the open. A node in the node map shadows its file row; a
// removed file node (core/paged_topology.h) is gone, and so is every file edge touching it; an
// unlinked file edge is gone too.
// Every function answers "nothing" without topology files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/id_sequence.h"
#include "core/node_data.h"
#include "core/node_model.h"
#include "core/payload_store.h"
#include "storage/edge_store.h"

namespace varnoke {

class Database;
enum class EdgeDirection : std::uint8_t;

namespace json {
class Value;
}  // namespace json

// The file row of `id` unless the node was removed since the open.
std::optional<std::uint64_t> topology_live_row(const Database& db, NodeId id);
// The node record of a live file row.
std::optional<NodeData> topology_node(const Database& db, NodeId id);
NodeView topology_node_view(const Database& db, NodeId id);
// The `collection` of topology_node(db, id), viewing the files' names.
std::optional<std::string_view> topology_node_collection(const Database& db, NodeId id);
// The slug and payload place of topology_node(db, id), viewing the files.
std::optional<NodeSlug> topology_node_slug(const Database& db, NodeId id);
// topology_node_slug(db, id) of each id of `ids`, with the `_key` the slug gives when a read of the
// payload found it so (learn_topology_slug_key); the lookups overlap their reads.
std::vector<std::optional<NodeModel::SlugRead>> topology_slug_reads(const Database& db, std::span<const NodeId> ids);
// Database::learn_slug_key of a live file node.
void learn_topology_slug_key(const Database& db, NodeId id, std::string_view key_text);
// Per id of `ids`, whether topology_node_collection(db, id) is `collection`; the lookups overlap
// their reads. With `slugs`, sets it to topology_node_slug(db, id) of each id that is (none for the
// others).
std::vector<char> topology_in_collection(const Database& db, std::span<const NodeId> ids, std::string_view collection,
                                         std::vector<std::optional<NodeSlug>>* slugs = nullptr);
std::optional<PayloadLocation> topology_payload_location(const Database& db, NodeId id);

// Visits the file nodes that the node map does not shadow and that were not removed, in row order.
void for_each_topology_node(const Database& db, absl::FunctionRef<void(NodeId, const NodeData&)> visit);
// The number of those nodes.
std::uint64_t topology_node_count(const Database& db);
// Their ids, appended.
void append_topology_node_ids(const Database& db, std::vector<NodeId>& out);
// A collection's members as the files list them (PagedTopology::file_members) and, ascending, the
// slots of that list whose node the node map shadows or that was removed since the open: the
// live, unshadowed file members are the list with those slots passed over.
struct FileMembers {
  const IdSequence* list = nullptr;
  std::vector<std::size_t> hidden;
  // The live members in row order.
  std::vector<NodeId> live_ids() const;
};
// None when the files do not know the collection. Costs a lookup per node written or removed
// since the open, none per member.
std::optional<FileMembers> topology_file_members(const Database& db, std::uint64_t collection_hash);
// Visits the collection's live, unshadowed file members in row order until `visit` returns false; false, visiting none,
// when the files do not know it.
bool visit_topology_collection_ids(const Database& db, std::uint64_t collection_hash,
                                   absl::FunctionRef<bool(NodeId)> visit);
// The row of `id` when it is one of those members: found without walking the collection's list.
std::optional<std::uint64_t> topology_member_row(const Database& db, std::uint64_t collection_hash, NodeId id);
// An upper bound on the number of the collection's members, read without listing them where it
// is exact: a paged handle counts its file list, less the rows written or removed since its open,
// and the members written since.
std::size_t collection_member_bound(const Database& db, std::uint64_t collection_hash);
std::optional<std::string_view> topology_collection_name(const Database& db, std::uint64_t collection_hash);
// Collection names the files hold that still have a live, unshadowed file member.
std::vector<std::string_view> topology_collection_names(const Database& db);

// Whether the files hold an adjacency row for `id` (its edges then form the first part of a list).
bool has_topology_adjacency(const Database& db, NodeId id);
// The number of file edges `id` lists in one direction, dead ones included (0 without a row).
std::uint64_t topology_degree(const Database& db, EdgeDirection direction, NodeId id);
// Appends the live file edges of `id` in one direction, each with its current metadata: the meta
// ref points into edgemeta.bin, or into the edge store for an edge updated since.
void append_topology_edges(const Database& db, EdgeDirection direction, NodeId id, std::vector<AdjEntry>& out);
// As append_topology_edges, every meta ref the file's (the identity unlinks and updates name).
void append_file_edges(const Database& db, EdgeDirection direction, NodeId id, std::vector<AdjEntry>& out);
// The first live file edge of `source` and `type_id` whose file metadata holds the text `key` as
// `_key`, with its file meta ref: the keyed edge a link with that key replaces, as the edge store
// would once the files were loaded.
std::optional<AdjEntry> topology_keyed_edge(const Database& db, NodeId source, std::uint64_t type_id,
                                            std::string_view key);
// Visits every live file edge (source, outgoing entry with its current metadata), source rows
// ascending.
void for_each_topology_edge(const Database& db, absl::FunctionRef<void(NodeId, const AdjEntry&)> visit);
std::uint64_t topology_edge_count(const Database& db);
std::optional<std::string_view> topology_edge_type_name(const Database& db, std::uint64_t type_id);
// True for a MetaRef into edgemeta.bin.
inline bool is_topology_meta_ref(MetaRef ref) { return ref < kNoMeta; }
// The metadata text / value of such a reference.
std::optional<std::string_view> topology_edge_meta_text(const Database& db, MetaRef ref);
std::optional<json::Value> topology_edge_meta_value(const Database& db, MetaRef ref);

// Calls visit(id, meta) for every node that has a SpatialMeta in the order a grid lists them: the
// live rows of the open topology files that are not in memory, in row order, then the in-memory
// nodes in the order of their latest put (NodeModel::for_each_spatial_meta). A grid filed so lists
// a cell's members in the order a live grid does and the members' lists do.
void for_each_spatial_meta(const Database& db, absl::FunctionRef<void(NodeId, const SpatialMeta&)> visit);
// Those (id, SpatialMeta) pairs, in that order.
std::vector<std::pair<NodeId, SpatialMeta>> collect_spatial_metas(const Database& db);

}  // namespace varnoke
