// After-write housekeeping (the automatic-compaction check), memory trimming, and the seams where
// each secondary-index family keeps itself current as nodes are written and removed.
#include <malloc.h>

#include <cstring>
#include <system_error>

#include "common/error.h"
#include "core/database.h"
#include "core/index_maintenance.h"
#include "core/put_document.h"
#include "core/search_indexes.h"
#include "core/spatial_index.h"
#include "core/vector_ops.h"
#include "geo/geometry.h"
#include "schema/btree.h"

namespace varnoke {

namespace {

constexpr std::uint32_t kCompactionCheckEvery = 64;

}  // namespace

void Database::after_write() {
  if (log_.auto_compact_mode() != AutoCompact::On || write_modes_.bulk() || log_.compacting()) return;
  if (!log_.count_write(kCompactionCheckEvery)) return;
  // Without a log writer (in memory, read-only, remote) the directory is never rewritten.
  if (dir_.empty() || !log_.active() || !compact_directory_) return;
  std::error_code ec;
  const std::uintmax_t wal_size = std::filesystem::file_size(dir_ / "wal.log", ec);
  const bool due =
      (!ec && wal_size > log_.wal_size_limit()) || (topology_.files() && nodes_.size() >= log_.paged_node_limit());
  if (!due) return;
  log_.set_compacting(true);
  try {
    compact_directory_(*this);
  } catch (const Error&) {
    // A failed automatic compaction leaves the old files and log in use; the write itself succeeded.
  }
  log_.set_compacting(false);
}

void Database::trim_memory() {
  drop_query_columns();
  nodes_.trim();
  indexes_.trim_btrees();
#ifdef __GLIBC__
  // What the maps and lists gave back, and what earlier growth left behind, sits in holes of the
  // heap that the allocator keeps resident; hand their pages back to the system.
  malloc_trim(0);
#endif
}

void Database::flush_deferred_index_updates() { rebuild_pending_indexes(*this); }

// ---- Index upkeep seams -------------------------------------------------------------------

std::unique_ptr<SpatialMeta> Database::spatial_meta_of(PutDocument& doc) {
  // A geometry needs a "coordinates" member; skip the parse for the many payloads without one
  // (a key spelled with escapes still takes the full path).
  const std::string_view text = doc.text();
  constexpr std::string_view kName = "coordinates";
  // memmem scans for the whole name at once; string_view::find stops at every 'c'.
  if (memmem(text.data(), text.size(), kName.data(), kName.size()) == nullptr &&
      text.find("\\u") == std::string_view::npos)
    return nullptr;
  std::optional<SpatialMeta> meta = varnoke::spatial_meta_of(doc.value());
  return meta ? std::make_unique<SpatialMeta>(*meta) : nullptr;
}

void Database::index_node_written(NodeId id, PutDocument& doc, const NodeRef& node, const PreviousVersion* previous) {
  btree_node_written(*this, id, doc, node, previous);
  text_indexes_node_written(*this, id, doc, previous);
  spatial_node_written(*this, id, node.spatial_meta);
  search_node_written(*this, id, doc, node, previous);
}

void Database::index_node_removed(NodeId id, const NodeData& removed) {
  btree_node_removed(*this, id, removed);
  text_indexes_node_removed(*this, id, removed);
  spatial_node_removed(*this, id);
  remove_node_vectors(*this, id);
  search_node_removed(*this, id, removed);
}

}  // namespace varnoke
