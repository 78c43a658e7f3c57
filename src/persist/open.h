// Opening a database directory: writable (one writer per directory, under db.lock), read-only
// beside a writer, or paged. The open restores the snapshot, replays the log and leaves the
// directory ready for appending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/log_state.h"

namespace varnoke {

class Database;
class FileLock;

struct DatabaseOptions {
  std::uint64_t wal_size_limit = 67108864;
  std::uint64_t paged_node_limit = 200000;
  AutoCompact auto_compact_mode = AutoCompact::On;  // automatic compaction check after writes
  bool no_sync = false;
  bool edge_meta_file = true;  // edge metadata in edge_meta.bin
  bool read_only = false;      // no lock, no log writer, nothing written into the directory
  bool binary_wal = true;      // format of a new wal.log
  bool compact_on_close = false;
  bool binary_payloads = true;  // compaction packs payloads
  bool paged = false;
};

// Opens the directory, which a writable open creates when missing; a read-only or paged open
// refuses a path where nothing lies (IoError naming it) and creates nothing. A writable or paged
// open holds db.lock for the Database's life and refuses a directory another open holds ("database
// is locked by another process"). A read-only open takes no lock, opens no file for writing and
// keeps what it replays in memory. Throws IoError (or Error) with the reason; nothing stays open
// then.
//
// A writable open that fails, for want of disk space among other reasons, leaves every file of the
// directory as it found it (a compaction it found published is finished first). A read-only open
// reads one published file set whole: a pass that overlapped a compaction's publish is made again.
std::unique_ptr<Database> open_database(const std::string& path, const DatabaseOptions& options);

// Opens `dir` again, with `options` (writable or paged), for a handle whose database is replaced
// (persist/write_call.h), under db.lock held in `lock`, which the database takes: as open_database
// opens it, else, when that open fails (a full disk may keep it from writing what it must), the
// same state read as a read-only open reads it, writing nothing and refusing every change with
// "database must be reopened: an earlier log write failed". Throws when that fails too; the lock
// then stays with the caller.
std::unique_ptr<Database> reopen_database(const std::filesystem::path& dir, const DatabaseOptions& options,
                                          FileLock& lock);

}  // namespace varnoke
