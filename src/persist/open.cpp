#include "persist/open.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/file.h"
#include "core/database.h"
#include "core/payload_file.h"
#include "persist/compaction.h"
#include "persist/field_index_files.h"
#include "persist/index_rebuilds.h"
#include "persist/replay.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "persist/vector_files.h"
#include "schema/btree.h"
#include "storage/packed.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"
#include "storage/topology_load.h"
#include "storage/wal.h"

namespace varnoke {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFieldTableCopies[] = {"field_table.bin", "field_table.bin.1", "field_table.bin.2"};

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<std::uint64_t> stat_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

void create_directory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw IoError::from_errno(ec.value());
}

// What the open found in the directory before touching anything.
struct Layout {
  std::optional<Snapshot> snapshot;
  bool nodes_present = false;  // no snapshot, but topology files
  bool paged_ready = false;    // paged open of a compacted directory: serve topology from the files
};

// A paged open maps the field index files before it reads the snapshot, so that the reader can
// pass over the entry lists of the ordered indexes those files replace: building them would cost
// most of the open. They are dropped again when the open turns out not to be paged after all.
Layout read_layout(Database& db, const DatabaseOptions& options) {
  Layout layout;
  const bool has_nodes = path_exists(db.dir / "nodes.bin");
  const bool paged_files = options.paged && has_nodes && path_exists(db.dir / "collections.bin");
  SnapshotReadOptions read;
  if (paged_files && path_exists(db.dir / kSnapshotFileName) && load_field_index_files(db) > 0) {
    read.skip_entries = [&db](std::uint64_t collection_hash, std::string_view field) {
      return db.field_index_files.contains(CollectionField(collection_hash, std::string(field)));
    };
  }
  layout.snapshot = read_snapshot_file(db.dir.string(), read);
  layout.nodes_present = !layout.snapshot && has_nodes;
  layout.paged_ready = paged_files && layout.snapshot;
  if (!layout.paged_ready) db.field_index_files.clear();
  return layout;
}

// Nodes and edges of a compacted directory live in its topology files. A paged open keeps them
// mapped; every other open loads them whole into memory before the snapshot's indexes are restored.
void load_topology_files(Database& db, const Layout& layout) {
  if (layout.paged_ready) {
    db.topology_files = make_owned<TopologyFiles>(TopologyFiles::open(db.dir.string()));
    return;
  }
  const bool topology = layout.nodes_present || (layout.snapshot && layout.snapshot->topology_in_files);
  if (!topology) return;
  const TopologyImages images = read_topology_images(db.dir.string());
  load_topology_into_memory(db, buffers_of(images));
}

// The field index files take the place of the restored ordered indexes: what stays in memory of
// such an index is an empty one that collects the entries of nodes written from now on.
void serve_ordered_indexes_from_files(Database& db) {
  for (const auto& [key, file] : db.field_index_files) {
    auto it = db.btree_indexes.find(key);
    if (it != db.btree_indexes.end()) it->second = make_owned<BtreeIndex>();
  }
}

// The file form of the edge metadata. The open's restore and replay write every edge's metadata
// anew, so the file starts afresh (an empty file renamed over it) instead of growing by a copy at
// every open. Its content derives from the snapshot and the log, so the empty file needs no sync.
void open_edge_meta_file(Database& db) {
  const fs::path path = db.dir / "edge_meta.bin";
  if (stat_size(path).value_or(0) > 0) {
    const fs::path temp = db.dir / "edge_meta.bin.tmp";
    File::open(temp.string(), OpenMode::Truncate).close();
    if (std::rename(temp.c_str(), path.c_str()) != 0) throw IoError::from_errno(errno);
  }
  db.edge_store = EdgeStore(EdgeMetaStore::open(db.dir));
}

// The backend the open keeps a typed handle on until it ends: none for a read-only open.
struct PayloadHandles {
  DiskPayloads* disk = nullptr;
};

PayloadHandles open_payloads(Database& db, const Layout& layout, const DatabaseOptions& options) {
  const fs::path path = db.dir / "payloads.bin";
  const bool keep_file = (layout.snapshot && layout.snapshot->is_disk_backed) || layout.nodes_present;
  std::optional<std::uint64_t> size;
  if (keep_file && path_exists(path)) {
    size = stat_size(path);
    if (!size) throw IoError::from_errno(errno);
  }
  PayloadHandles handles;
  if (options.read_only) {
    db.payload_store = PayloadStore(ReadOnlyPayloads::open(
        size ? std::optional<std::string>(path.string()) : std::nullopt, size.value_or(0)));
  } else {
    auto backend = size ? DiskPayloads::open(path.string(), *size) : DiskPayloads::create(path.string());
    handles.disk = backend.get();
    db.payload_store = PayloadStore(std::move(backend));
  }
  db.payload_store.binary_payloads = options.binary_payloads;
  return handles;
}

// The first copy of the field table that decodes; an empty table when none does.
void load_field_table(Database& db) {
  for (const char* name : kFieldTableCopies) {
    try {
      const std::string bytes = File::open((db.dir / name).string(), OpenMode::Read).read_all();
      if (auto table = FieldTable::decode(bytes)) {
        db.payload_store.field_table = make_owned<FieldTable>(std::move(*table));
        return;
      }
    } catch (const IoError&) {
    }
  }
}

DatabaseMode mode_of(const DatabaseOptions& options) {
  if (options.read_only) return DatabaseMode::ReadOnly;
  return options.paged ? DatabaseMode::Paged : DatabaseMode::Writable;
}

void copy_options(Database& db, const DatabaseOptions& options) {
  db.auto_compact_mode = options.auto_compact_mode;
  db.no_sync = options.no_sync;
  db.wal_size_limit = options.wal_size_limit;
  db.paged_node_limit = options.paged_node_limit;
  db.compact_on_close = options.compact_on_close;
}

void warn(const char* text, const fs::path& wal_path) {
  std::string line = "varnoke: WAL at `" + wal_path.string() + "` had " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// Replays wal.log when there is one, warning on stderr about what it had to drop.
std::optional<ReplayOutcome> replay_log(Database& db, const fs::path& wal_path) {
  if (!path_exists(wal_path)) return std::nullopt;
  WalReader reader = WalReader::open(wal_path.string());
  ReplayOutcome outcome = replay_wal(reader, db);
  if (outcome.open_transaction) warn("an incomplete transaction — discarded uncommitted entries.", wal_path);
  if (outcome.damaged) {
    warn("a corrupted frame — replayed up to last good entry. Run compact() to clean up.", wal_path);
  }
  return outcome;
}

}  // namespace

std::unique_ptr<Database> open_database(const std::string& path, const DatabaseOptions& options) {
  create_directory(path);
  auto db = std::make_unique<Database>();
  const fs::path dir(path);
  if (!options.read_only) db->lock_file = FileLock::acquire((dir / "db.lock").string());
  db->dir = dir;
  db->mode = mode_of(options);

  if (!options.read_only) finish_published_compaction(dir);
  Layout layout = read_layout(*db, options);
  if (options.edge_meta_file && !options.read_only) open_edge_meta_file(*db);
  const PayloadHandles payloads = open_payloads(*db, layout, options);
  load_field_table(*db);
  copy_options(*db, options);

  const bool has_vector_files = layout.snapshot && layout.snapshot->has_vector_files;
  load_topology_files(*db, layout);
  if (layout.snapshot) restore_snapshot(*db, std::move(*layout.snapshot), RestoreMode::Full);
  if (layout.paged_ready) serve_ordered_indexes_from_files(*db);
  if (has_vector_files) open_vector_files(*db, !options.read_only);

  const fs::path wal_path = dir / "wal.log";
  const std::optional<ReplayOutcome> replay = replay_log(*db, wal_path);
  db->edge_store.meta_store().remap();
  if (!options.read_only) {
    const WalFormat format = options.binary_wal ? WalFormat::Binary : WalFormat::Json;
    db->wal = WalWriter::open(wal_path.string(), format, replay ? replay->keep : UINT64_MAX);
    db->wal_format = db->wal->format();
  }

  rebuild_indexes_at_open(*db, replay && replay->dirty);
  if (!options.read_only) {
    store_vectors_in_files(*db);
    payloads.disk->remap();
  }
  return db;
}

}  // namespace varnoke
