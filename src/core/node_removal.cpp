// Removing a node with everything attached to it.
#include <new>

#include "common/hash.h"
#include "core/database.h"
#include "core/topology_lookups.h"
#include "storage/topology.h"
#include "storage/vector_file.h"
#include "storage/wal_entry.h"

namespace varnoke {

void Database::remove_node(std::string_view slug) {
  require_writable();
  const std::uint64_t log_before = log_.size();
  wal_append(wal::Remove{std::string(slug)});
  bool changed = false;
  try {
    apply_remove(slug, &changed);
  } catch (const std::bad_alloc&) {
    log_.settle_failed_change(changed, log_before);
    throw;
  }
  after_write();
}

void Database::apply_remove(std::string_view slug, bool* changed) {
  const NodeId id = seahash(slug);
  // A removal reads a dozen places in tables that outgrow the cache as the database grows, in
  // chains (a map slot names a list, whose entry names a neighbour...). Each next place is asked
  // for as soon as it is known and read only later, so that the chains' misses overlap.
  using Step = EdgeStore::RemovalStep;
  nodes_.prefetch(id);
  edge_store_.prefetch_removal(id, Step::OwnLists);
  number_columns_.forget(id);
  text_columns_.forget(id);
  nodes_.prefetch_slug(id);
  edge_store_.prefetch_removal(id, Step::OwnEntries);
  NodeData removed;
  if (std::optional<NodeRef> held = nodes_.find(id)) {
    // A different slug under the same id is another node; it stays.
    if (held->slug != slug) return;
    // The vectors first: played back in reverse, the node comes back before them.
    if (journal_) {
      vectors_.for_each_vector_store([&](const std::string& field, const VectorStore& store) {
        if (store.contains(id)) note_vector_change(store, slug, field);
      });
      note_node_change(id, slug, PayloadLocation{held->payload_offset, held->payload_len}, held->collection);
    }
    edge_store_.prefetch_removal(id, Step::NeighbourIndexes);
    const IdSequence* members = held->collection.empty() ? nullptr : nodes_.members(seahash(held->collection));
    if (members != nullptr) members->prefetch(id);
    topology_.make_room_to_remove();        // then remove_node below allocates nothing
    removed = std::move(*nodes_.take(id));  // allocates before it changes anything
    topology_.remove_node(id);
    if (members != nullptr) members->prefetch_value(id);
    edge_store_.prefetch_removal(id, Step::NeighbourEntries);
  } else {
    std::optional<NodeData> file_node = topology_node(*this, id);
    if (!file_node || file_node->slug != slug) return;
    topology_.remove_node(id);
    removed = std::move(*file_node);
  }
  if (changed != nullptr) *changed = true;

  if (!removed.collection.empty()) {
    nodes_.leave_collection(id, removed.collection);
    const std::uint64_t collection_hash = seahash(removed.collection);
    key_census_.note_gone(collection_hash, id);
    payload_left(collection_hash, removed.payload_len);
  }
  remove_node_edges(id);
  index_node_removed(id, removed);
}

// Edges in both directions go with the node (no longer live); their ends at other ids that are no
// live node were loose.
void Database::remove_node_edges(NodeId id) {
  if (edge_store_.loose_ends() > 0)
    edge_store_.drop_loose_ends(edge_store_.neighbour_ends(id, [&](NodeId n) { return !contains_node(n); }));
  edge_store_.remove_node_edges(id);
}

}  // namespace varnoke
