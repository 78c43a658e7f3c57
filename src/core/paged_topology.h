// The topology a paged database serves from the files its last compaction wrote, seen through the
// changes made since: removed file nodes (they and every file edge touching them are gone) and
// unlinked file edges. Without files (every other mode) it holds nothing and hides nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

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

  // ---- File edges unlinked since, as (source, edge type id, target, meta ref) ---------------
  // Parallel file edges with one meta ref go together. An update replaces its file edge this way.
  bool unlinked(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta) const {
    return !unlinked_.empty() && unlinked_.contains(std::tuple{source, type_id, target, meta});
  }
  bool has_unlinked() const { return !unlinked_.empty(); }
  void unlink_edge(NodeId source, std::uint64_t type_id, NodeId target, MetaRef meta) {
    unlinked_.emplace(source, type_id, target, meta);
  }

 private:
  std::unique_ptr<TopologyFiles> files_;
  absl::flat_hash_set<NodeId> removed_;
  absl::flat_hash_set<std::tuple<NodeId, std::uint64_t, NodeId, MetaRef>> unlinked_;
};

}  // namespace varnoke
