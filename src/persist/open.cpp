#include "persist/open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/file_name.h"
#include "common/safe_hash.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/log_unit.h"
#include "core/payload_file.h"
#include "persist/compaction.h"
#include "persist/field_index_files.h"
#include "persist/index_rebuilds.h"
#include "persist/publish_watch.h"
#include "persist/replay.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "persist/topology_apply.h"
#include "persist/vector_files.h"
#include "schema/btree.h"
#include "storage/edge_meta_file.h"
#include "storage/packed.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"
#include "storage/topology_load.h"
#include "storage/wal.h"

namespace varnoke {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFieldTableCopies[] = {"field_table.bin", "field_table.bin.1", "field_table.bin.2"};

std::optional<std::uint64_t> stat_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// A failure to reach the directory at `path` names it: "Not a directory (os error 20): '<path>'".
[[noreturn]] void throw_path_error(int error, const std::string& path) {
  if (error == ENOMEM) throw_os_error(error);
  throw IoError(IoError::from_errno(error).what() + std::string(": '") + path + "'", error);
}

void create_directory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw_path_error(ec.value(), path);
}

// A read-only or paged open creates nothing: a mistyped path is refused rather than taken for an
// empty database, and so is a path where something other than a directory lies.
void require_directory(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return;
  if (fs::exists(status)) throw_path_error(ENOTDIR, path);
  throw_path_error(ec && ec.value() != ENOENT ? ec.value() : ENOENT, path);
}

// What the open found in the directory before touching anything.
struct Layout {
  std::optional<Snapshot> snapshot;
  bool nodes_present = false;  // no snapshot, but topology files
  bool paged_ready = false;    // paged open of a compacted directory: serve topology from the files
  // The topology files of a paged open, opened beside the snapshot's parse, or why they could not
  // be: counted only where the open opens them.
  std::optional<TopologyFiles> topology;
  std::exception_ptr topology_failure;
};

// Below this size of nodes.bin the topology files' check (a pass over the node records) costs
// less than starting a thread for it.
constexpr std::uint64_t kTopologyAsideBytes = std::uint64_t{1} << 20;

// Reads the snapshot, and, for a paged open of a large set, opens the topology files on a thread
// of their own meanwhile: at a million nodes their check takes about as long as the parse. That
// thread also makes the check of the row lists the first read would make (a pass over the node
// records), so that the first call after the open does not wait for it.
void read_snapshot_beside_topology(const Database& db, const SnapshotReadOptions& read, bool paged, Layout& layout) {
  const std::optional<std::uint64_t> nodes_size = paged ? stat_size(db.dir() / "nodes.bin") : std::nullopt;
  if (!nodes_size || *nodes_size < kTopologyAsideBytes || caller_cpu_count() < 2) {
    layout.snapshot = read_snapshot_file(db.dir().string(), read);
    return;
  }
  std::vector<std::exception_ptr> failures = run_on_threads(2, [&](std::size_t share) {
    if (share == 0) {
      layout.snapshot = read_snapshot_file(db.dir().string(), read);
    } else {
      layout.topology.emplace(TopologyFiles::open(db.dir().string()));
      layout.topology->check_ahead();
    }
  });
  if (failures[0]) std::rethrow_exception(failures[0]);
  layout.topology_failure = failures[1];
}

// A paged open maps the field index files before it reads the snapshot, so that the reader can
// pass over the entry lists of the ordered indexes those files replace: building them would cost
// most of the open. They are dropped again when the open turns out not to be paged after all.
Layout read_layout(Database& db, const DatabaseOptions& options) {
  Layout layout;
  const bool has_nodes = path_exists(db.dir() / "nodes.bin");
  const bool paged_files = options.paged && has_nodes && path_exists(db.dir() / "collections.bin");
  SnapshotReadOptions read;
  if (paged_files && path_exists(db.dir() / kSnapshotFileName) && load_field_index_files(db) > 0) {
    read.skip_entries = [&db](std::uint64_t collection_hash, std::string_view field) {
      return db.indexes().field_index_file(collection_hash, field) != nullptr;
    };
  }
  read_snapshot_beside_topology(db, read, paged_files, layout);
  // Compaction writes nodes.bin only beside a snapshot that places its nodes there. One that lists
  // no node and does not say so was damaged: the opens would disagree (a paged one serves the
  // files) and a writable one would compact the nodes away.
  if (layout.snapshot && has_nodes && !layout.snapshot->topology_in_files && layout.snapshot->nodes.empty()) {
    throw IoError("snapshot.json is damaged: it lists no node and leaves nodes.bin out");
  }
  layout.nodes_present = !layout.snapshot && has_nodes;
  layout.paged_ready = paged_files && layout.snapshot;
  if (!layout.paged_ready) {
    DatabaseLoader::drop_field_index_files(db);
  } else if (layout.snapshot->field_index_checks) {
    trust_field_index_files(db, *layout.snapshot->field_index_checks);
  }
  return layout;
}

// Nodes and edges of a compacted directory live in its topology files. A paged open keeps them
// mapped; every other open loads them whole into memory before the snapshot's indexes are restored,
// calling `nodes_in` once the nodes are in (see load_topology_into_memory).
void load_topology_files(Database& db, Layout& layout, absl::FunctionRef<void()> nodes_in) {
  if (layout.paged_ready) {
    if (layout.topology_failure) std::rethrow_exception(layout.topology_failure);
    DatabaseLoader::serve_topology_files(
        db, layout.topology ? std::move(*layout.topology) : TopologyFiles::open(db.dir().string()));
    return;
  }
  const bool topology = layout.nodes_present || (layout.snapshot && layout.snapshot->topology_in_files);
  if (!topology) return;
  const MappedTopologyFiles images = map_topology_files(db.dir().string());
  load_topology_into_memory(db, buffers_of(images), nodes_in);
}

std::string open_write_failure(std::string_view reason) {
  return "cannot open the database: " + std::string(reason) + "; its files are left as they were";
}

// Runs a step of a writable open that writes the file `name`; an IoError of it says so.
template <class Step>
decltype(auto) writing(std::string_view name, Step&& step) {
  try {
    return step();
  } catch (const IoError& error) {
    throw IoError(open_write_failure("writing " + std::string(name) + " failed: " + error.what()), error.os_errno());
  }
}

// The files a writable open writes anew: "<name>.tmp" until the open succeeds, then renamed over
// `name`.
using FreshFiles = std::vector<std::string>;

// The file form of the edge metadata. The open's restore and replay write every edge's metadata
// anew, so the file starts afresh instead of growing by a copy at every open. Its content derives
// from the snapshot and the log, so it needs no sync.
void open_edge_meta_file(Database& db, FreshFiles& fresh) {
  constexpr std::string_view kName = "edge_meta.bin";
  DatabaseLoader::set_edge_store(
      db, EdgeStore(writing(kName, [&] { return EdgeMetaStore::create(db.dir() / (std::string(kName) + ".tmp")); })));
  fresh.emplace_back(kName);
}

// The backend the open keeps a typed handle on until it ends (none for a read-only open), and, when
// the snapshot or topology files address payloads.bin, the file's length (0 when it is missing).
struct PayloadHandles {
  DiskPayloads* disk = nullptr;
  std::optional<std::uint64_t> kept_size;
};

// A snapshot that lists payload locations keeps payloads.bin and the open appends what it replays;
// otherwise the replay writes the whole file anew.
PayloadHandles open_payloads(Database& db, const Layout& layout, const DatabaseOptions& options, FreshFiles& fresh) {
  constexpr std::string_view kName = "payloads.bin";
  const fs::path path = db.dir() / kName;
  const bool keep_file = (layout.snapshot && layout.snapshot->is_disk_backed) || layout.nodes_present;
  std::optional<std::uint64_t> size;
  if (keep_file && path_exists(path)) {
    size = stat_size(path);
    if (!size) throw_os_error(errno);
  }
  PayloadHandles handles;
  if (keep_file) handles.kept_size = size.value_or(0);
  std::optional<PayloadStore> store;
  if (options.read_only) {
    // What the open restores and replays stays in memory, kept coded as a memory store keeps it.
    store.emplace(
        ReadOnlyPayloads::open(size ? std::optional<std::string>(path.string()) : std::nullopt, size.value_or(0)),
        PayloadStore::Texts::Coded);
  } else if (size) {
    auto backend = DiskPayloads::open(path.string(), *size);
    handles.disk = backend.get();
    store.emplace(std::move(backend));
  } else {
    auto backend = writing(kName, [&] { return DiskPayloads::create(path.string() + ".tmp"); });
    fresh.emplace_back(kName);
    handles.disk = backend.get();
    store.emplace(std::move(backend));
  }
  store->binary_payloads = options.binary_payloads;
  store->opened_file_end = size.value_or(0);
  DatabaseLoader::set_payload_store(db, std::move(*store));
  return handles;
}

// The first copy of the field table that decodes; an empty table when none does.
void load_field_table(Database& db) {
  for (const char* name : kFieldTableCopies) {
    try {
      const std::string bytes = File::open((db.dir() / name).string(), OpenMode::Read).read_all();
      if (auto table = FieldTable::decode(bytes)) {
        DatabaseLoader::set_payload_field_table(db, std::make_shared<FieldTable>(std::move(*table)));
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
  DatabaseLoader::set_log_options(db, {.auto_compact_mode = options.auto_compact_mode,
                                       .no_sync = options.no_sync,
                                       .wal_size_limit = options.wal_size_limit,
                                       .paged_node_limit = options.paged_node_limit,
                                       .compact_on_close = options.compact_on_close});
  db.set_directory_compaction(compact_database);
}

fs::path wal_path_of(const Database& db) { return db.dir() / "wal.log"; }

void warn(const char* text, const fs::path& wal_path) {
  std::string line = "varnoke: WAL at `" + wal_path.string() + "` had " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// Warns on stderr about what the replay had to drop. A read-only open beside a writer may find the
// writer's frame or committing unit in flight at the end of the log: that is not damage.
void warn_about_log(const ReplayOutcome& outcome, const fs::path& wal_path, bool read_only) {
  if (outcome.open_transaction && !read_only) {
    warn("an incomplete transaction — discarded uncommitted entries.", wal_path);
  }
  if (outcome.damaged && !(read_only && outcome.last_frame_cut)) {
    warn("a corrupted frame — replayed up to last good entry. Run compact() to clean up.", wal_path);
  }
}

// Orders byte ranges by their start (ranges of one start in no defined order): a radix sort over
// the bits the starts use, since a comparison sort of a million nodes' ranges costs most of a check.
void sort_by_start(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  std::uint64_t highest = 0;
  for (const auto& range : ranges) highest |= range.first;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spare(ranges.size());
  std::vector<std::size_t> starts(kBuckets);
  for (unsigned shift = 0; shift < 64 && (highest >> shift) != 0; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const auto& range : ranges) ++starts[(range.first >> shift) & (kBuckets - 1)];
    std::size_t at = 0;
    for (std::size_t& start : starts) at += std::exchange(start, at);
    for (const auto& range : ranges) spare[starts[(range.first >> shift) & (kBuckets - 1)]++] = range;
    ranges.swap(spare);
  }
}

// What the snapshot and the topology files address must lie inside the payload file the open kept,
// each node's bytes its own: reads would otherwise come back short or from other records, and
// appends would land where old records point. A paged open checks only the furthest end of the
// nodes.bin records (one pass over them), not their overlaps. Returns the end of the furthest
// payload bytes addressed.
std::uint64_t check_payload_bounds(const Database& db, std::uint64_t file_size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(db.nodes().size());
  std::uint64_t beyond = 0;
  std::uint64_t end = db.topology().files() ? db.topology().files()->payload_end() : 0;
  db.nodes().for_each_location([&](NodeId, PayloadLocation at) {
    if (at.length == 0) return;
    if (!range_fits(file_size, at.offset, at.length)) ++beyond;
    ranges.emplace_back(at.offset, at.offset + at.length);
    end = std::max(end, at.offset + at.length);
  });
  const std::string size = " (" + std::to_string(file_size) + " bytes)";
  if (beyond > 0) {
    throw IoError("payloads.bin is damaged: " + std::to_string(beyond) + " nodes address payload bytes past its end" +
                  size);
  }
  if (db.topology().files() && db.topology().files()->payload_end() > file_size) {
    throw IoError("payloads.bin is damaged: nodes.bin addresses payload bytes past its end" + size);
  }
  sort_by_start(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      throw IoError("nodes.bin or snapshot.json is damaged: two nodes address overlapping bytes of payloads.bin");
    }
  }
  return end;
}

// check_payload_bounds made ahead, on the topology load's nodes' thread while its edges still load:
// it stands for the check made where the open makes it while no node is loaded after it.
class EarlyPayloadCheck {
 public:
  void make(const Database& db, std::uint64_t file_size) noexcept {
    try {
      end_ = check_payload_bounds(db, file_size);
    } catch (...) {
      failure_ = std::current_exception();
    }
    made_ = true;
  }
  // The open loads nodes beyond those checked.
  void drop() { made_ = false; }
  bool made() const { return made_; }
  // What the check returned, or its failure thrown.
  std::uint64_t end() const {
    if (failure_) std::rethrow_exception(failure_);
    return end_;
  }

 private:
  bool made_ = false;
  std::uint64_t end_ = 0;
  std::exception_ptr failure_;
};

// The unaddressed tail of payloads.bin a writable open rewound over: the replay overwrites it and
// the committed open cuts what is left, while a failed open puts it back, leaving the file as it
// found it.
class RewoundTail {
 public:
  // A writer appends after what the loaded state addresses (`addressed_end`, the end of the
  // furthest payload bytes the snapshot and the topology files address), not after the file's end:
  // the bytes past it were appended by an earlier writer for puts its log holds, and the replay
  // appends them again. A reader beside never reads them: it addresses only what its snapshot
  // lists, and holds what it replays in memory.
  void rewind(DiskPayloads& disk, std::uint64_t addressed_end) {
    disk_ = &disk;
    at_ = addressed_end;
    bytes_ = writing("payloads.bin", [&] { return disk.rewind(at_); });
  }

  // Best effort: a tail left in place only takes room until the next writable open.
  void trim() const {
    if (bytes_.empty()) return;
    try {
      disk_->trim();
    } catch (const IoError&) {
    }
  }

  // Best effort, once the database is dropped and the directory's other files restored. The file
  // is at least as long as it was, so this writes only over bytes it had.
  void put_back(const fs::path& dir) const {
    if (bytes_.empty()) return;
    try {
      const File file = File::open((dir / "payloads.bin").string(), OpenMode::ReadWrite);
      file.pwrite(bytes_, at_);
      file.truncate(at_ + bytes_.size());
    } catch (const IoError&) {
    }
  }

 private:
  DiskPayloads* disk_ = nullptr;
  std::uint64_t at_ = 0;
  std::string bytes_;
};

// Replays wal.log when there is one.
std::optional<ReplayOutcome> replay_log(Database& db) {
  const fs::path wal_path = wal_path_of(db);
  if (!path_exists(wal_path)) return std::nullopt;
  WalReader reader = WalReader::open(wal_path.string());
  return replay_wal(reader, db);
}

// Fills `db` from its directory: the snapshot, the topology, payload, vector and field index files,
// then the log. A writable open appends to payloads.bin (from the end of what the loaded state
// addresses on, see `tail`) and the vector files and writes the files listed in `fresh`; it
// changes nothing else in the directory.
std::optional<ReplayOutcome> load_directory(Database& db, const DatabaseOptions& options, FreshFiles& fresh,
                                            RewoundTail& tail) {
  Layout layout = read_layout(db, options);
  if (options.edge_meta_file && !options.read_only) open_edge_meta_file(db, fresh);
  const PayloadHandles payloads = open_payloads(db, layout, options, fresh);
  load_field_table(db);
  copy_options(db, options);

  const bool has_vector_files = layout.snapshot && layout.snapshot->has_vector_files;
  std::vector<SnapVectorCount> vector_counts;
  if (has_vector_files && layout.snapshot->vector_counts) vector_counts = *layout.snapshot->vector_counts;
  // The payload-range check of the topology's nodes runs beside the load of its edges.
  EarlyPayloadCheck early;
  load_topology_files(db, layout, [&] {
    if (payloads.kept_size) early.make(db, *payloads.kept_size);
  });
  if (layout.snapshot && !layout.snapshot->nodes.empty()) early.drop();
  if (layout.snapshot) restore_snapshot(db, std::move(*layout.snapshot), RestoreMode::Full);
  if (layout.paged_ready) serve_btrees_from_field_index_files(db);
  if (payloads.kept_size) {
    const std::uint64_t end = early.made() ? early.end() : check_payload_bounds(db, *payloads.kept_size);
    if (payloads.disk) {
      tail.rewind(*payloads.disk, end);
      // No place the loaded state holds reaches past `end`; what lies beyond, the open writes.
      DatabaseLoader::set_payload_opened_end(db, end);
    }
  }
  if (has_vector_files) {
    const VectorFileDigests digests = open_vector_files(db, !options.read_only, vector_counts);
    check_vector_files(db);
    check_vector_counts(db, vector_counts, digests);
  }

  load_compact_indexes_before_replay(db);
  std::optional<ReplayOutcome> replay = replay_log(db);
  DatabaseLoader::remap_edge_meta(db);
  if (std::optional<std::string> staged = rebuild_indexes_at_open(db, replay && replay->dirty)) {
    fresh.push_back(std::move(*staged));
  }
  if (!options.read_only) {
    for (std::string& name : writing("a vector file", [&] { return write_vector_files(db); })) {
      fresh.push_back(std::move(name));
    }
    payloads.disk->flush();
  }
  return replay;
}

// Ends a writable open whose loading succeeded: opens the log for appending (cutting off a damaged
// tail) and puts the fresh files in place.
void commit_open(Database& db, const DatabaseOptions& options, const std::optional<ReplayOutcome>& replay,
                 const FreshFiles& fresh) {
  const WalFormat format = options.binary_wal ? WalFormat::Binary : WalFormat::Json;
  DatabaseLoader::attach_log(db, writing("wal.log", [&] {
                               return WalWriter::open(wal_path_of(db).string(), format,
                                                      replay ? replay->keep : UINT64_MAX);
                             }));
  set_log_format(db, db.log().writer()->format());
  std::vector<StagedFile> staged;
  for (const std::string& name : fresh) staged.push_back(StagedFile{temporary_file_name(name), name});
  try {
    publish_files(db.dir().string(), staged);
  } catch (const IoError&) {
    // Once every fresh file is in place the open has changed the directory and must go on: what
    // they hold derives from the snapshot and the log, so a directory sync that failed loses
    // nothing the next open does not write again.
    const bool all_renamed = std::none_of(staged.begin(), staged.end(),
                                          [&](const StagedFile& file) { return path_exists(db.dir() / file.temp); });
    if (!all_renamed) throw;
  }
  store_vectors_in_files(db);
}

// The regular files of a directory and their sizes, taken before an open writes anything.
// restore() removes the files made since and cuts those that grew back to their size, which undoes
// every write of a writable open before commit_open. Only the open, holding the lock, writes the
// directory meanwhile.
class DirectoryRecord {
 public:
  // Throws IoError when the directory cannot be listed whole.
  explicit DirectoryRecord(const fs::path& dir) : dir_(dir) {
    for (const auto& [name, size] : list(dir)) sizes_[name] = size;
  }

  // Best effort: a file it cannot list, remove or cut stays as it is.
  void restore() const {
    std::vector<std::pair<std::string, std::uint64_t>> now;
    try {
      now = list(dir_);
    } catch (const IoError&) {
      return;
    }
    for (const auto& [name, size] : now) {
      const fs::path path = dir_ / name;
      const auto it = sizes_.find(name);
      try {
        if (it == sizes_.end()) {
          remove_file(path.string());
        } else if (size > it->second) {
          truncate_file(path.string(), it->second);
        }
      } catch (const IoError&) {
      }
    }
  }

 private:
  static std::vector<std::pair<std::string, std::uint64_t>> list(const fs::path& dir) {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) throw_os_error(errno);
      if (S_ISREG(info.st_mode)) files.emplace_back(it->path().filename().string(), info.st_size);
    }
    if (ec) throw_os_error(ec.value());
    return files;
  }

  fs::path dir_;
  SafeHashMap<std::string, std::uint64_t> sizes_;
};

// Called while an open's failure is being handled: a failed write of a data file is no internal
// failure of a running database but a reason the open cannot go on.
[[noreturn]] void rethrow_open_failure() {
  try {
    throw;
  } catch (const InternalAbort& failure) {
    throw IoError(open_write_failure(failure.what()));
  }
}

// One writer per directory: the caller holds db.lock in `lock`, which the database takes once it is
// open. A failed open leaves the directory as it found it, apart from a compaction it found
// published and finished, and the lock with the caller.
std::unique_ptr<Database> open_writable(const fs::path& dir, const DatabaseOptions& options, FileLock& lock) {
  finish_published_compaction(dir);
  const DirectoryRecord before(dir);
  auto db = std::make_unique<Database>(mode_of(options), dir);
  RewoundTail tail;
  try {
    FreshFiles fresh;
    const std::optional<ReplayOutcome> replay = load_directory(*db, options, fresh, tail);
    commit_open(*db, options, replay, fresh);
    tail.trim();
    if (replay) warn_about_log(*replay, wal_path_of(*db), false);
    db->hold_directory_lock(std::move(lock));
    return db;
  } catch (...) {
    // Dropping the database may still write: the files are restored after it, under the lock.
    db.reset();
    before.restore();
    tail.put_back(dir);
    rethrow_open_failure();
  }
}

// The state of a writable or paged open of `dir` read as a read-only open reads it, writing
// nothing; it refuses every change.
std::unique_ptr<Database> read_refusing_changes(const fs::path& dir, const DatabaseOptions& options) {
  DatabaseOptions reading = options;
  reading.read_only = true;
  auto db = std::make_unique<Database>(mode_of(options), dir);
  FreshFiles none;
  RewoundTail no_tail;
  load_directory(*db, reading, none, no_tail);
  DatabaseLoader::refuse_log_appends(*db, std::string(kWalFailedEarlier));
  return db;
}

// A read-only open takes no lock, so a writer's compaction may publish a new file set while the
// open reads. A pass that overlapped a publish is discarded, failed or not, and made again, for as
// long as a writer holds the directory.
constexpr std::chrono::seconds kPublishWait{10};

// One pass of a read-only open: the database, or none when a publish overlapped the pass. The
// failure of a pass that overlapped none is the open's.
std::unique_ptr<Database> read_only_pass(const fs::path& dir, const DatabaseOptions& options,
                                         const PublishWatch& watch) {
  auto db = std::make_unique<Database>(mode_of(options), dir);
  std::optional<ReplayOutcome> replay;
  try {
    FreshFiles none;
    RewoundTail no_tail;
    replay = load_directory(*db, options, none, no_tail);
  } catch (const std::exception&) {
    if (watch.unchanged()) throw;
    return nullptr;
  }
  if (!watch.unchanged()) return nullptr;
  if (replay) warn_about_log(*replay, wal_path_of(*db), true);
  return db;
}

[[noreturn]] void refuse_publishing() {
  throw IoError(
      "read-only open: the database files kept changing while a compaction published new ones; try again "
      "(a writable open completes a compaction that was interrupted)");
}

// The watch of the next pass; none while a writer publishes. A publish whose writer is gone is
// carried on by no one: a whole file set it leaves is read at once, parts of two are refused at
// once (a writable open finishes the publish).
std::optional<PublishWatch> watch_for_pass(const fs::path& dir) {
  if (std::optional<PublishWatch> watch = PublishWatch::begin(dir)) return watch;
  if (FileLock::held_elsewhere((dir / "db.lock").string())) return std::nullopt;
  bool torn = false;
  std::optional<PublishWatch> watch = PublishWatch::begin_interrupted(dir, torn);
  if (torn) refuse_publishing();
  return watch;
}

std::unique_ptr<Database> open_read_only(const fs::path& dir, const DatabaseOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + kPublishWait;
  for (int pass = 1;; ++pass) {
    if (const std::optional<PublishWatch> watch = watch_for_pass(dir)) {
      if (std::unique_ptr<Database> db = read_only_pass(dir, options, *watch)) return db;
    }
    if (std::chrono::steady_clock::now() > deadline) refuse_publishing();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pass, 10)));
  }
}

}  // namespace

std::unique_ptr<Database> open_database(const std::string& path, const DatabaseOptions& options) {
  const fs::path dir(path);
  if (options.read_only) {
    require_directory(path);
    return open_read_only(dir, options);
  }
  if (options.paged) {
    require_directory(path);
  } else {
    create_directory(path);
  }
  FileLock lock = FileLock::acquire((dir / "db.lock").string());
  return open_writable(dir, options, lock);
}

std::unique_ptr<Database> reopen_database(const fs::path& dir, const DatabaseOptions& options, FileLock& lock) {
  try {
    return open_writable(dir, options, lock);
  } catch (const std::exception&) {
    // Read without writing: the directory's state, though a full disk keeps the open from writing.
  }
  std::unique_ptr<Database> db = read_refusing_changes(dir, options);
  db->hold_directory_lock(std::move(lock));
  return db;
}

}  // namespace varnoke
