// The topology a paged database serves from the files its last compaction wrote, seen through the
// changes made since: removed file nodes (they and every file edge touching them are gone),
// unlinked file edges and file edges whose metadata was updated. Without files (every other mode)
// it holds nothing and hides nothing. Each set makes room before it inserts (safe_hash.h), so an
// insertion that finds no memory leaves the set, and the handle, as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"
#include "storage/edge_store.h"  // MetaRef

namespace varnoke {

class TopologyFiles;

class PagedTopology {
 public:
  PagedTopology();
  ~PagedTopology();
  PagedTopology(PagedTopology&&) noexcept;
  PagedTopology& operator=(PagedTopology&&) noexcept;

  // The mapped files; null when none are served.
  const TopologyFiles* files() const { return files_.get(); }
  // Serves `files` from now on, with nothing removed or unlinked (the open, a compaction).
  void serve(TopologyFiles files);

  // ---- File nodes removed since the files were served ----------------------------------------
  bool removed(NodeId id) const { return removed_.contains(id); }
  bool has_removals() const { return !removed_.empty(); }
  const absl::flat_hash_set<NodeId>& removed_nodes() const { return removed_; }
  // A removed node's file row would otherwise show through again, with its edges; an endpoint row
  // (the files named the node only as an edge end) carries file edges to hide as well. Nothing
  // when the files hold no adjacency row for `id`.
  void remove_node(NodeId id);
  // Room for one more removed node, so that remove_node then allocates nothing.
  void make_room_to_remove();

  // ---- File edges unlinked since, as (source, edge type id, target, meta ref) ---------------
  // Parallel file edges with one meta ref go together.
  bool unlinked(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta) const {
    return !unlinked_.empty() && unlinked_.contains(FileEdge{source, type_id, target, meta});
  }
  bool has_unlinked() const { return !unlinked_.empty(); }
  // Room for `count` more unlinked edges, so that unlinking that many allocates nothing.
  void make_room_to_unlink(std::size_t count);
  // Unlinks the file edges `edges` of `source` (each entry's neighbour its target): all of them, or
  // none when memory runs out.
  void unlink_edges(NodeId source, std::span<const AdjEntry> edges);

  // ---- File edges updated since: the edge store's metadata index that replaces the file's -------
  // An updated edge keeps its place in its lists, as it does once the files are loaded into memory.
  std::optional<MetaRef> replaced_meta(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta) const {
    if (replaced_.empty()) return std::nullopt;
    auto it = replaced_.find(FileEdge{source, type_id, target, meta});
    return it == replaced_.end() ? std::nullopt : std::optional<MetaRef>(it->second);
  }
  bool has_replaced() const { return !replaced_.empty(); }
  // Room for one more replacement, asked before the edge store takes the new metadata, so that
  // replace_meta then allocates nothing.
  void make_room_to_replace();
  void replace_meta(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta, MetaRef memory_meta);

 private:
  using FileEdge = std::tuple<NodeId, std::uint64_t, NodeId, MetaRef>;
  std::unique_ptr<TopologyFiles> files_;
  absl::flat_hash_set<NodeId> removed_;
  absl::flat_hash_set<FileEdge> unlinked_;
  absl::flat_hash_map<FileEdge, MetaRef> replaced_;
};

}  // namespace varnoke
