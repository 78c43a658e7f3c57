#include "core/paged_topology.h"

#include <utility>

#include "common/safe_hash.h"
#include "storage/topology.h"

namespace varnoke {

PagedTopology::PagedTopology() = default;
PagedTopology::~PagedTopology() = default;
PagedTopology::PagedTopology(PagedTopology&&) noexcept = default;
PagedTopology& PagedTopology::operator=(PagedTopology&&) noexcept = default;

void PagedTopology::serve(TopologyFiles files) {
  files_ = std::make_unique<TopologyFiles>(std::move(files));
  removed_.clear();
  unlinked_.clear();
  replaced_.clear();
}

void PagedTopology::remove_node(NodeId id) {
  if (!files_ || removed_.contains(id) || !files_->find_adjacency_row(id)) return;
  room_for_one(removed_);
  removed_.insert(id);
}

void PagedTopology::make_room_to_unlink(std::size_t count) {
  if (count > 0) reserve_whole(unlinked_, unlinked_.size() + count);
}

void PagedTopology::make_room_to_remove() { room_for_one(removed_); }

void PagedTopology::unlink_edges(NodeId source, std::span<const AdjEntry> edges) {
  make_room_to_unlink(edges.size());
  for (const AdjEntry& edge : edges) unlinked_.emplace(source, edge.type_id, edge.neighbour, edge.meta);
}

void PagedTopology::make_room_to_replace() { room_for_one(replaced_); }

void PagedTopology::replace_meta(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta,
                                 MetaRef memory_meta) {
  make_room_to_replace();
  replaced_.insert_or_assign(FileEdge{source, type_id, target, meta}, memory_meta);
}

}  // namespace varnoke
