/*
 * Answers node and edge questions from the topology files, corrected by the changes made since the
 * open. Node lookups go from an id to its row, drop it when the node was removed, and read the
 * record and slug from there. topology_live_row tests removals alone, so a function that must also
 * leave out nodes held by the node map tests that itself. Edge lookups read adjacency rows, drop
 * the dead edges and only then put in replaced metadata: unlinks and replacements are both looked
 * up by the file's own meta ref, which the replacement overwrites.
 */
#include "core/topology_lookups.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "storage/topology.h"

namespace varnoke {

namespace {

bool removed(const Database& db, NodeId id) { return db.topology().removed(id); }

// A file node that the node map does not shadow.
bool file_only(const Database& db, NodeId id) { return !db.nodes().contains(id) && !removed(db, id); }

NodeData row_node_data(const TopologyFiles& files, std::uint64_t row, const NodeRecord& record, std::string_view slug) {
  NodeData node;
  node.slug = std::string(slug);
  const auto& names = files.collection_names();
  // A collection id past the name table leaves the collection at its default.
  if (record.collection_id < names.size()) node.collection = names[record.collection_id];
  if (std::optional<SpatialMeta> meta = files.spatial_meta_of_row(row)) {
    node.spatial_meta = std::make_unique<SpatialMeta>(*meta);
  }
  node.payload_offset = record.payload_offset;
  node.payload_len = record.payload_len;
  return node;
}

// A file edge of a live source is live when its target was not removed and it was not unlinked.
bool live_edge(const Database& db, NodeId source, NodeId target, const AdjEntry& entry) {
  // The neighbour is the end the list was not asked for: the target in an outgoing list, the
  // source in an incoming one. The caller must already have ruled out removal of the other end.
  if (removed(db, entry.neighbour)) return false;
  return !db.topology().unlinked(source, entry.type_id, target, entry.meta);
}

// The file edge with the metadata an update gave it since, if any.
AdjEntry current_edge(const Database& db, NodeId source, AdjEntry entry, NodeId target) {
  // The lookup goes by the file's meta ref, so the entry must still carry it; an entry that has
  // been through here once must not be passed in again.
  if (auto meta = db.topology().replaced_meta(source, entry.type_id, target, entry.meta)) entry.meta = *meta;
  return entry;
}

// Per collection id, the number of file members that the node map shadows or that were removed.
absl::flat_hash_map<std::uint32_t, std::uint64_t> hidden_file_members(const Database& db) {
  // Dereferenced without a test: callers must make sure first that the topology files are open.
  const TopologyFiles& files = *db.topology().files();
  absl::flat_hash_map<std::uint32_t, std::uint64_t> hidden;
  auto hide = [&](NodeId id) {
    const std::optional<std::uint64_t> row = files.find_row(id);
    const std::optional<NodeRecord> record = row ? files.node_record(*row) : std::nullopt;
    if (record && record->collection_id != kTopologyNone) ++hidden[record->collection_id];
  };
  db.nodes().for_each([&](NodeId id, const NodeRef&) { hide(id); });
  for (NodeId id : db.topology().removed_nodes()) {
    // A node removed and then written again was already counted in the walk of the node map. Of
    // three file members, let one be removed and written again and another be removed: the count
    // is 2 and the third keeps the collection listed, while counting the first one twice would
    // give 3 and drop the collection.
    if (!db.nodes().contains(id)) hide(id);
  }
  return hidden;
}

// The file row of each id, searched side by side, with its record and slug bytes asked for; none
// for the ids removed since the open.
std::vector<std::optional<std::uint64_t>> live_rows(const Database& db, std::span<const NodeId> ids) {
  const TopologyFiles& files = *db.topology().files();
  std::vector<std::optional<std::uint64_t>> rows(ids.size());
  // Answers come by position: rows[i] belongs to ids[i], which is why the vector is sized
  // beforehand.
  files.find_rows(ids, rows);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The files know nothing of removals, so a row found for a removed id is cleared here, before
    // anything is fetched for it. Ids in the node map keep their rows.
    if (rows[i] && removed(db, ids[i])) rows[i].reset();
    if (rows[i]) files.prefetch_row(*rows[i]);
  }
  // A pass of its own, so that every row has been asked for before the first slug is.
  for (const std::optional<std::uint64_t>& row : rows) {
    if (row) files.prefetch_slug(*row);
  }
  return rows;
}

std::optional<NodeSlug> row_slug(const TopologyFiles& files, std::uint64_t row) {
  // A row answers only when both its record and its slug can be read. topology_node,
  // topology_node_collection and topology_in_collection keep the same rule, so they agree on which
  // nodes there are.
  const std::optional<NodeRecord> record = files.node_record(row);
  const std::optional<std::string_view> slug = files.slug(row);
  if (!record || !slug) return std::nullopt;
  return NodeSlug{*slug, record->payload_offset, record->payload_len};
}

}  // namespace

std::optional<std::uint64_t> topology_live_row(const Database& db, NodeId id) {
  // The node map is not asked: a node written since the open still gets its file row here unless
  // it was also removed.
  if (!db.topology().files() || removed(db, id)) return std::nullopt;
  return db.topology().files()->find_row(id);
}

std::optional<NodeData> topology_node(const Database& db, NodeId id) {
  const std::optional<std::uint64_t> row = topology_live_row(db, id);
  if (!row) return std::nullopt;
  const TopologyFiles& files = *db.topology().files();
  const std::optional<NodeRecord> record = files.node_record(*row);
  const std::optional<std::string_view> slug = files.slug(*row);
  if (!record || !slug) return std::nullopt;
  return row_node_data(files, *row, *record, *slug);
}

NodeView topology_node_view(const Database& db, NodeId id) {
  std::optional<NodeData> node = topology_node(db, id);
  // The node was built for this call, so the view takes it over instead of pointing at it.
  return node ? NodeView(std::move(*node)) : NodeView();
}

std::optional<std::string_view> topology_node_collection(const Database& db, NodeId id) {
  const std::optional<std::uint64_t> row = topology_live_row(db, id);
  if (!row) return std::nullopt;
  const TopologyFiles& files = *db.topology().files();
  const std::optional<NodeRecord> record = files.node_record(*row);
  // The slug is not used, only required: a node that topology_node would not give must have no
  // collection here either.
  if (!record || !files.slug(*row)) return std::nullopt;
  const auto& names = files.collection_names();
  // An empty name means a node whose collection id is not in the name table; none means no such
  // node.
  return record->collection_id < names.size() ? std::string_view(names[record->collection_id]) : std::string_view();
}

std::vector<char> topology_in_collection(const Database& db, std::span<const NodeId> ids, std::string_view collection,
                                         std::vector<std::optional<NodeSlug>>* slugs) {
  std::vector<char> in(ids.size(), 0);
  // Done before the early return, so the caller finds one entry per id, and nothing left from an
  // earlier use, even without topology files.
  if (slugs != nullptr) slugs->assign(ids.size(), std::nullopt);
  if (!db.topology().files() || ids.empty()) return in;
  const TopologyFiles& files = *db.topology().files();
  // From here on results are matched by position, and an id without a live row keeps the 0 and the
  // empty slug set above.
  const std::vector<std::optional<std::uint64_t>> rows = live_rows(db, ids);
  const auto& names = files.collection_names();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!rows[i]) continue;
    const std::optional<NodeRecord> record = files.node_record(*rows[i]);
    const std::optional<std::string_view> slug = files.slug(*rows[i]);
    if (!record || !slug) continue;
    in[i] = record->collection_id < names.size() && names[record->collection_id] == collection;
    if (in[i] && slugs != nullptr) (*slugs)[i] = NodeSlug{*slug, record->payload_offset, record->payload_len};
  }
  return in;
}

std::optional<NodeSlug> topology_node_slug(const Database& db, NodeId id) {
  const std::optional<std::uint64_t> row = topology_live_row(db, id);
  if (!row) return std::nullopt;
  return row_slug(*db.topology().files(), *row);
}

std::vector<std::optional<NodeModel::SlugRead>> topology_slug_reads(const Database& db, std::span<const NodeId> ids) {
  std::vector<std::optional<NodeModel::SlugRead>> out(ids.size());
  if (!db.topology().files() || ids.empty()) return out;
  const TopologyFiles& files = *db.topology().files();
  const std::vector<std::optional<std::uint64_t>> rows = live_rows(db, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!rows[i]) continue;
    const std::optional<NodeSlug> slug = row_slug(files, *rows[i]);
    if (!slug) continue;
    const bool keyed = db.topology().slug_keyed_row(*rows[i]);
    // The key is worked out from the slug only for rows that learn_topology_slug_key has marked.
    // For other rows it stays none, because the slug alone does not show that the payload's key
    // agrees with it.
    out[i] = NodeModel::SlugRead{*slug, keyed ? std::optional(NodeModel::key_of_slug(slug->slug)) : std::nullopt};
  }
  return out;
}

void learn_topology_slug_key(const Database& db, NodeId id, std::string_view key_text) {
  const std::optional<std::uint64_t> row = topology_live_row(db, id);
  const std::optional<std::string_view> slug = row ? db.topology().files()->slug(*row) : std::nullopt;
  // A slug is present only when the row is, so the row needs no test of its own. The mark is set
  // only after the key text has been matched against the slug, since topology_slug_reads later
  // derives the key from the slug on the strength of that mark.
  if (slug && NodeModel::is_slug_key_text(*slug, key_text)) db.topology().learn_slug_keyed_row(*row);
}

std::optional<PayloadLocation> topology_payload_location(const Database& db, NodeId id) {
  const std::optional<std::uint64_t> row = topology_live_row(db, id);
  if (!row) return std::nullopt;
  const std::optional<NodeRecord> record = db.topology().files()->node_record(*row);
  // The record is enough here; the slug is not read.
  if (!record) return std::nullopt;
  return PayloadLocation{record->payload_offset, record->payload_len};
}

void for_each_topology_node(const Database& db, absl::FunctionRef<void(NodeId, const NodeData&)> visit) {
  if (!db.topology().files()) return;
  const TopologyFiles& files = *db.topology().files();
  for (std::uint64_t row = 0; row < files.node_count(); ++row) {
    const std::optional<NodeRecord> record = files.node_record(row);
    const std::optional<std::string_view> slug = files.slug(row);
    // Hidden rows are dropped before row_node_data, which copies the slug and allocates for
    // spatial metadata.
    if (!record || !slug || !file_only(db, record->node_id)) continue;
    // The node is a temporary that lives for this one call, so a visitor must copy what it wants
    // to keep.
    visit(record->node_id, row_node_data(files, row, *record, *slug));
  }
}

std::uint64_t topology_node_count(const Database& db) {
  if (!db.topology().files()) return 0;
  const TopologyFiles& files = *db.topology().files();
  // Rows minus the shadowed and removed ones; each such id is one row at most.
  std::uint64_t hidden = 0;
  // With 10 rows, 2 node map entries that have a file row, and 3 removed file nodes of which 1 is
  // among those entries, hidden is 2 + 2 and 6 nodes remain.
  db.nodes().for_each([&](NodeId id, const NodeRef&) { hidden += files.find_row(id).has_value(); });
  for (NodeId id : db.topology().removed_nodes()) hidden += !db.nodes().contains(id) && files.find_row(id).has_value();
  // The bound keeps the unsigned subtraction from wrapping around if more ids were counted as
  // hidden than there are rows.
  return files.node_count() - std::min<std::uint64_t>(hidden, files.node_count());
}

void append_topology_node_ids(const Database& db, std::vector<NodeId>& out) {
  if (!db.topology().files()) return;
  const TopologyFiles& files = *db.topology().files();
  // Room for every row, hidden ones included: an upper bound that needs no lookups.
  out.reserve(out.size() + files.node_count());
  for (std::uint64_t row = 0; row < files.node_count(); ++row) {
    const std::optional<NodeId> id = files.row_node_id(row);
    if (id && file_only(db, *id)) out.push_back(*id);
  }
}

std::optional<FileMembers> topology_file_members(const Database& db, std::uint64_t collection_hash) {
  const IdSequence* list = db.topology().file_members(collection_hash);
  if (list == nullptr) return std::nullopt;
  FileMembers members{list, {}};
  const auto hide = [&](NodeId id) {
    // Slots are gathered instead of ids, so live_ids can pass over them by position without
    // looking up each member.
    list->for_each_slot_of(id, [&](std::size_t slot) { members.hidden.push_back(slot); });
  };
  db.nodes().for_each_location([&](NodeId id, PayloadLocation) { hide(id); });
  for (NodeId id : db.topology().removed_nodes()) hide(id);
  // The order serves twice: std::unique drops only neighbouring repeats, and live_ids walks these
  // slots in step with the list.
  std::sort(members.hidden.begin(), members.hidden.end());
  // A node both removed and written again hid its slots twice.
  members.hidden.erase(std::unique(members.hidden.begin(), members.hidden.end()), members.hidden.end());
  return members;
}

std::vector<NodeId> FileMembers::live_ids() const {
  std::vector<NodeId> ids;
  ids.reserve(list->slot_count() - hidden.size());
  std::size_t next_hidden = 0;
  for (std::size_t slot = 0; slot < list->slot_count(); ++slot) {
    // With 5 slots and hidden {1, 3}, slots 0, 2 and 4 are taken. This relies on hidden being
    // ascending and free of repeats: with {1, 1, 3} the second 1 would never match again,
    // next_hidden would stay on it, and slot 3 would come back as live.
    if (next_hidden < hidden.size() && hidden[next_hidden] == slot) {
      ++next_hidden;
    } else {
      ids.push_back(list->at_slot(slot));
    }
  }
  return ids;
}

bool visit_topology_collection_ids(const Database& db, std::uint64_t collection_hash,
                                   absl::FunctionRef<bool(NodeId)> visit) {
  // With nothing written and nothing removed no member can be hidden, so the two lookups per id
  // are spared.
  const bool filtered = !db.nodes().empty() || db.topology().has_removals();
  // True means go on: a hidden member is passed over without a visit, and only the visitor's own
  // false ends the walk.
  const auto live_visit = [&](NodeId id) { return (filtered && !file_only(db, id)) || visit(id); };
  // A scan kept the list; otherwise the files' list is read only as far as the visit goes.
  if (const IdSequence* kept = db.topology().kept_file_members(collection_hash)) {
    for (NodeId id : *kept) {
      if (!live_visit(id)) break;
    }
    // Also true when the visitor stopped early: the result tells that the collection is known, not
    // that the walk reached its end.
    return true;
  }
  if (!db.topology().files()) return false;
  return db.topology().files()->visit_collection_node_ids(collection_hash, live_visit);
}

std::optional<std::uint64_t> topology_member_row(const Database& db, std::uint64_t collection_hash, NodeId id) {
  const TopologyFiles* files = db.topology().files();
  // A node in the node map is no file member, even if the files have a row for it;
  // topology_live_row would not notice that.
  if (files == nullptr || db.nodes().contains(id)) return std::nullopt;
  // The hash is turned into the files' own collection number, so membership is one comparison with
  // the record.
  const std::optional<std::uint32_t> collection = files->collection_id(collection_hash);
  const std::optional<std::uint64_t> row = topology_live_row(db, id);
  if (!collection || !row) return std::nullopt;
  const std::optional<NodeRecord> record = files->node_record(*row);
  if (!record || record->collection_id != *collection) return std::nullopt;
  return row;
}

std::size_t collection_member_bound(const Database& db, std::uint64_t collection_hash) {
  // On files without later changes the stored row count is the answer; if they give none, the ways
  // below are tried.
  if (db.topology().files() && db.nodes().empty() && !db.topology().has_removals()) {
    if (const auto rows = db.topology().files()->collection_row_count(collection_hash)) {
      return static_cast<std::size_t>(*rows);
    }
  }
  // The length of the merged list Database::collection_members_of makes, without making it.
  if (const std::optional<FileMembers> filed = topology_file_members(db, collection_hash)) {
    const IdSequence* written = db.nodes().members(collection_hash);
    // A list of 100 slots with 4 hidden and 7 members written since gives 103. A file member
    // written again into the same collection has its old slot hidden and is counted among the
    // written ones, so it counts once.
    return filed->list->slot_count() - filed->hidden.size() + (written != nullptr ? written->size() : 0);
  }
  // Reached when the files do not know the collection; its members are then listed to be counted.
  return db.collection_members_of(collection_hash).ids().size();
}

std::optional<std::string_view> topology_collection_name(const Database& db, std::uint64_t collection_hash) {
  if (!db.topology().files()) return std::nullopt;
  const std::optional<std::uint32_t> id = db.topology().files()->collection_id(collection_hash);
  const auto& names = db.topology().files()->collection_names();
  if (!id || *id >= names.size()) return std::nullopt;
  return std::string_view(names[*id]);
}

std::vector<std::string_view> topology_collection_names(const Database& db) {
  std::vector<std::string_view> names;
  if (!db.topology().files()) return names;
  const TopologyFiles& files = *db.topology().files();
  const absl::flat_hash_map<std::uint32_t, std::uint64_t> hidden = hidden_file_members(db);
  const std::vector<std::string>& all = files.collection_names();
  // The position in the name table is the collection id that records carry, and so the key of the
  // hidden counts.
  for (std::uint32_t c = 0; c < all.size(); ++c) {
    // The files' side of a collection is gone once every file member is hidden.
    auto it = hidden.find(c);
    if (it != hidden.end()) {
      // The member list is read only for collections with a hidden member; the others are named
      // without it.
      const std::optional<std::vector<NodeId>> members = files.collection_node_ids(seahash(all[c]));
      if (!members || it->second >= members->size()) continue;
    }
    names.push_back(all[c]);
  }
  return names;
}

bool has_topology_adjacency(const Database& db, NodeId id) {
  // The node map plays no part: a file node that was merely written again keeps its file edges. A
  // removed one has lost them for good, as the removal still counts after the id is written again.
  return db.topology().files() && !removed(db, id) && db.topology().files()->find_adjacency_row(id).has_value();
}

std::uint64_t topology_degree(const Database& db, EdgeDirection direction, NodeId id) {
  if (!db.topology().files()) return 0;
  const TopologyFiles& files = *db.topology().files();
  const std::optional<std::uint64_t> row = files.find_adjacency_row(id);
  return row ? files.adjacency_of_row(direction, *row).size() : 0;
}

void append_file_edges(const Database& db, EdgeDirection direction, NodeId id, std::vector<AdjEntry>& out) {
  if (!db.topology().files() || removed(db, id)) return;
  // The caller's earlier entries stay untouched: only what is appended from here on is filtered.
  const std::size_t start = out.size();
  db.topology().files()->append_edges(direction, id, out);
  // Without removals or unlinks no file edge can be dead, so the lookups per edge are left out.
  if (!db.topology().has_removals() && !db.topology().has_unlinked()) return;
  const bool outgoing = direction == EdgeDirection::Outgoing;
  auto dead = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [&](const AdjEntry& entry) {
    // Unlinks are looked up by source, then target, so an incoming list swaps the two: for id 7,
    // an incoming entry with neighbour 3 is the edge from 3 to 7.
    return outgoing ? !live_edge(db, id, entry.neighbour, entry) : !live_edge(db, entry.neighbour, id, entry);
  });
  out.erase(dead, out.end());
}

void append_topology_edges(const Database& db, EdgeDirection direction, NodeId id, std::vector<AdjEntry>& out) {
  const std::size_t start = out.size();
  append_file_edges(db, direction, id, out);
  // Without replacements the file's refs are the current ones already.
  if (!db.topology().has_replaced()) return;
  const bool outgoing = direction == EdgeDirection::Outgoing;
  // Starts at the appended part, since entries the caller already had may not carry file refs. The
  // ends are swapped for incoming lists as in append_file_edges.
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(start); it != out.end(); ++it) {
    *it = outgoing ? current_edge(db, id, *it, it->neighbour) : current_edge(db, it->neighbour, *it, id);
  }
}

std::optional<AdjEntry> topology_keyed_edge(const Database& db, NodeId source, std::uint64_t type_id,
                                            std::string_view key) {
  if (!has_topology_adjacency(db, source)) return std::nullopt;
  std::vector<AdjEntry> edges;
  // The entries keep the file's meta refs here, because replaced_meta is asked by them and the
  // entry returned has to carry one.
  append_file_edges(db, EdgeDirection::Outgoing, source, edges);
  for (const AdjEntry& entry : edges) {
    // An edge without file metadata is passed over, even when its type matches.
    if (entry.type_id != type_id || !is_topology_meta_ref(entry.meta)) continue;
    // The identity is the key the edge shows, an updated one included, as a load of the files that
    // a compaction writes next would make it.
    std::optional<json::Value> meta;
    if (const std::optional<MetaRef> replaced =
            db.topology().replaced_meta(source, type_id, entry.neighbour, entry.meta)) {
      // A replaced ref points into the edge store, so it is read there; topology_edge_meta_text
      // knows only refs into the files.
      meta = db.edge_store().meta_object(AdjEntry{entry.neighbour, type_id, *replaced});
    } else {
      const std::optional<std::string_view> stored = topology_edge_meta_text(db, entry.meta);
      if (!stored || stored->find("\"_key\"") == std::string_view::npos) continue;  // spares the parse
      meta = json::parse_or_none(*stored);
    }
    // The pointer leads into `meta`, which therefore has to live until the comparison is done.
    // Text that did not parse gives none, and the edge is passed over.
    const json::Value* text = meta ? meta->get("_key") : nullptr;
    // Only a string matches: a `_key` stored as the number 5 is not the key text 5. The first
    // match in list order wins.
    if (text != nullptr && text->is_string() && text->as_string() == key) return entry;
  }
  return std::nullopt;
}

void for_each_topology_edge(const Database& db, absl::FunctionRef<void(NodeId, const AdjEntry&)> visit) {
  if (!db.topology().files()) return;
  const TopologyFiles& files = *db.topology().files();
  // Rows of edge endpoints follow the node rows: with 100 nodes and 5 endpoints, rows 100 to 104
  // are endpoints, and stopping at node_count would lose their outgoing edges.
  const std::uint64_t rows = files.node_count() + files.endpoint_count();
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::optional<NodeId> source = files.row_node_id(row);
    if (!source || removed(db, *source)) continue;
    // Only outgoing lists are walked, as an edge also stands in its target's incoming list and
    // would otherwise be visited twice.
    for (const TopologyAdjEntry& raw : files.adjacency_of_row(EdgeDirection::Outgoing, row)) {
      const std::optional<AdjEntry> entry = files.resolve(raw);
      if (entry && live_edge(db, *source, entry->neighbour, *entry)) {
        // Liveness was tested on the entry with the file's ref; the current metadata goes in last,
        // for the visitor alone.
        visit(*source, current_edge(db, *source, *entry, entry->neighbour));
      }
    }
  }
}

std::uint64_t topology_edge_count(const Database& db) {
  std::uint64_t count = 0;
  // Each call walks all file edges, because whether one is dead is found out edge by edge.
  for_each_topology_edge(db, [&](NodeId, const AdjEntry&) { ++count; });
  return count;
}

std::optional<std::string_view> topology_edge_type_name(const Database& db, std::uint64_t type_id) {
  if (!db.topology().files()) return std::nullopt;
  const TopologyFiles& files = *db.topology().files();
  const auto& hashes = files.edge_type_hashes();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Hashes and names are parallel lists: the position of a hash is the position of its name.
    if (hashes[i] == type_id) return std::string_view(files.edge_type_names()[i]);
  }
  return std::nullopt;
}

std::optional<std::string_view> topology_edge_meta_text(const Database& db, MetaRef ref) {
  if (!db.topology().files() || !is_topology_meta_ref(ref)) return std::nullopt;
  // The top bit of the 32-bit ref is cleared and the rest is the number the files know the text
  // by: 0x80000005 becomes 5.
  return db.topology().files()->edge_meta_text(static_cast<std::uint32_t>(ref) & 0x7FFFFFFFu);
}

std::optional<json::Value> topology_edge_meta_value(const Database& db, MetaRef ref) {
  const std::optional<std::string_view> text = topology_edge_meta_text(db, ref);
  if (!text) return std::nullopt;
  // None stands both for a ref that has no text in the files and for text that is not valid JSON.
  return json::parse_or_none(*text);
}

void for_each_spatial_meta(const Database& db, absl::FunctionRef<void(NodeId, const SpatialMeta&)> visit) {
  // The file rows first: a grid loaded from the files lists them before what was put since.
  if (const TopologyFiles* files = db.topology().files(); files != nullptr && files->spatial_count() != 0) {
    for (std::uint64_t row = 0; row < files->node_count(); ++row) {
      // Read first, so rows without spatial metadata cost no id or removal lookup.
      std::optional<SpatialMeta> meta = files->spatial_meta_of_row(row);
      if (!meta) continue;
      std::optional<NodeId> id = files->row_node_id(row);
      // A node in the node map is left to the walk below; visiting its file row as well could list
      // it twice, with the metadata it had before it was written.
      if (!id || db.nodes().contains(*id) || db.topology().removed(*id)) continue;
      visit(*id, *meta);
    }
  }
  db.nodes().for_each_spatial_meta(visit);
}

std::vector<std::pair<NodeId, SpatialMeta>> collect_spatial_metas(const Database& db) {
  std::vector<std::pair<NodeId, SpatialMeta>> metas;
  // Each pair is copied, so the result does not depend on metadata that lives only during the
  // visit.
  for_each_spatial_meta(db, [&](NodeId id, const SpatialMeta& meta) { metas.emplace_back(id, meta); });
  return metas;
}

}  // namespace varnoke
