/*
 * Records changes to file-backed topology in memory, leaving the files as they are, and caches
 * what reads derive from them. Edits and caches both refer to the files being served, so serve
 * clears them all when it installs new ones. The make_room calls let a caller allocate before it
 * starts a change.
 */
#include "core/paged_topology.h"

#include <utility>

#include "common/safe_hash.h"
#include "storage/topology.h"

namespace varnoke {

// Defaulted here because destroying the unique_ptr needs TopologyFiles complete, and the header
// only declares it.
PagedTopology::PagedTopology() = default;
PagedTopology::~PagedTopology() = default;
PagedTopology::PagedTopology(PagedTopology&&) noexcept = default;
PagedTopology& PagedTopology::operator=(PagedTopology&&) noexcept = default;

void PagedTopology::serve(TopologyFiles files) {
  files_ = std::make_unique<TopologyFiles>(std::move(files));
  removed_.clear();
  unlinked_.clear();
  replaced_.clear();
  file_members_.clear();
  slug_keyed_rows_.clear();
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
  // Parallel edges may share one entry, so the count is an upper bound.
  make_room_to_unlink(edges.size());
  for (const AdjEntry& edge : edges) unlinked_.emplace(source, edge.type_id, edge.neighbour, edge.meta);
}

void PagedTopology::make_room_to_replace() { room_for_one(replaced_); }

void PagedTopology::replace_meta(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta,
                                 MetaRef memory_meta) {
  make_room_to_replace();
  // The key carries the file's own meta ref, so repeated updates meet one entry: meta 7 replaced
  // by 20 and then by 31 leaves 7 mapped to 31.
  replaced_.insert_or_assign(FileEdge{source, type_id, target, meta}, memory_meta);
}

const IdSequence* PagedTopology::file_members(std::uint64_t collection_hash) const {
  if (const IdSequence* kept = kept_file_members(collection_hash)) return kept;
  if (!files_) return nullptr;
  const std::optional<std::vector<NodeId>> ids = files_->collection_node_ids(collection_hash);
  if (!ids) return nullptr;
  auto list = std::make_unique<IdSequence>(*ids);
  room_for_one(file_members_);
  // The map owns each list through a pointer, so the address returned survives later rehashing,
  // until serve clears the map.
  return file_members_.emplace(collection_hash, std::move(list)).first->second.get();
}

const IdSequence* PagedTopology::kept_file_members(std::uint64_t collection_hash) const {
  auto it = file_members_.find(collection_hash);
  return it == file_members_.end() ? nullptr : it->second.get();
}

void PagedTopology::learn_slug_keyed_row(std::uint64_t row) const {
  if (!files_ || row >= files_->node_count()) return;
  // Rounds up to whole words: 130 rows take 3 words, and row 70 is bit 6 of word 1. Until this
  // first allocation slug_keyed_row finds no word and answers false.
  if (slug_keyed_rows_.empty()) slug_keyed_rows_.resize((files_->node_count() + kRowsPerWord - 1) / kRowsPerWord);
  slug_keyed_rows_[row / kRowsPerWord] |= std::uint64_t{1} << (row % kRowsPerWord);
}

}  // namespace varnoke
