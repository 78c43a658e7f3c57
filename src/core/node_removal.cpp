// Removing a node with everything attached to it.
#include "common/hash.h"
#include "core/database.h"
#include "core/member_lists.h"
#include "persist/read_only.h"
#include "storage/wal_entry.h"

namespace varnoke {

void Database::remove_node(std::string_view slug) {
  refuse_if_read_only(*this);
  wal_append(wal::Remove{std::string(slug)});
  apply_remove(slug);
  after_write();
}

void Database::apply_remove(std::string_view slug) {
  const NodeId id = seahash(slug);
  auto it = nodes.find(id);
  // A different slug under the same id is another node; it stays.
  if (it == nodes.end() || it->second.slug != slug) return;
  NodeData removed = std::move(it->second);
  nodes.erase(it);

  if (!removed.collection.empty()) {
    const std::uint64_t h = seahash(removed.collection);
    auto members = collection_members.find(h);
    if (members != collection_members.end()) {
      erase_member(members->second, id);
      // The emptied list stays; the name goes with the last member.
      if (members->second.empty()) collection_names.erase(h);
    }
  }
  remove_node_edges(id);
  index_node_removed(id, removed);
}

// Edges in both directions go with the node.
void Database::remove_node_edges(NodeId id) { edge_store.remove_node_edges(id); }

}  // namespace varnoke
