// The topology a paged database serves from the files its last compaction wrote, seen through the
// changes made since: removed file nodes (they and every file edge touching them are gone),
// unlinked file edges and file edges whose metadata was updated; and, kept with the files, the
// member lists a scan read and the rows whose `_key` their slug gives. Without files (every other mode) it holds
// nothing and hides nothing. Each set makes room before it inserts (safe_hash.h), so an insertion that finds no memory
// leaves the set, and the handle, as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/id_sequence.h"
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

  // ---- The files' member lists ---------------------------------------------------------------
  // A collection's members as the files list them, in row order, removed and shadowed ones
  // included: decoded from collections.bin at the first call and kept while these files are
  // served, so that later scans neither decode the list nor look up each row's id again. Null
  // when the files do not know the collection.
  const IdSequence* file_members(std::uint64_t collection_hash) const;
  // That list when a call made it; null otherwise (nothing is read).
  const IdSequence* kept_file_members(std::uint64_t collection_hash) const;

  // ---- Keys read from slugs ------------------------------------------------------------------
  // Whether a read of file row `row`'s payload found its `_key` to be the slug's key
  // (NodeModel::is_slug_key_text), so that the key is read from the slug. Kept while these files
  // are served: a row's payload never changes.
  bool slug_keyed_row(std::uint64_t row) const {
    return row / kRowsPerWord < slug_keyed_rows_.size() &&
           (slug_keyed_rows_[row / kRowsPerWord] >> (row % kRowsPerWord) & 1) != 0;
  }
  void learn_slug_keyed_row(std::uint64_t row) const;

 private:
  static constexpr std::uint64_t kRowsPerWord = 64;  // of slug_keyed_rows_
  using FileEdge = std::tuple<NodeId, std::uint64_t, NodeId, MetaRef>;
  std::unique_ptr<TopologyFiles> files_;
  absl::flat_hash_set<NodeId> removed_;
  absl::flat_hash_set<FileEdge> unlinked_;
  absl::flat_hash_map<FileEdge, MetaRef> replaced_;
  // Reads hold the database borrowed, one at a time; each list stays where it is made.
  mutable absl::flat_hash_map<std::uint64_t, std::unique_ptr<IdSequence>> file_members_;
  mutable std::vector<std::uint64_t> slug_keyed_rows_;  // a bit per file row; empty before the first
};

}  // namespace varnoke
