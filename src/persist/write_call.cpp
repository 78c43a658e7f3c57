#include "persist/write_call.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "common/error.h"
#include "common/file.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/log_unit.h"
#include "persist/open.h"
#include "storage/vector_file.h"
#include "storage/wal.h"

namespace varnoke {

namespace {

namespace fs = std::filesystem;

// Where the directory's files ended when a writing call began.
struct CallStart {
  const WalWriter* writer = nullptr;
  std::uint64_t log_length = 0;
  std::uint64_t changes_logged = 0;
  bool log_follows_memory = true;
  // Each file-backed vector store with the end of its records.
  absl::InlinedVector<std::pair<const VectorStore*, std::uint64_t>, 4> vector_ends;
};

CallStart note_start(const Database& db) {
  CallStart start;
  start.writer = db.log().writer();
  start.log_length = db.log().size();
  start.changes_logged = db.log().changes_logged();
  start.log_follows_memory = db.log().follows_memory();
  db.vectors().for_each_vector_store([&](const std::string&, const VectorStore& store) {
    if (store.is_file_backed()) start.vector_ends.emplace_back(&store, store.file_end());
  });
  return start;
}

bool may_have_changed(const Database& db, const CallStart& start) {
  return db.log().changes_logged() != start.changes_logged || (start.log_follows_memory && !db.log().follows_memory());
}

// The vector files the call wrote to, each with the length it had before (none: the call made it).
std::vector<std::pair<fs::path, std::optional<std::uint64_t>>> vector_files_written(const Database& db,
                                                                                    const CallStart& start) {
  std::vector<std::pair<fs::path, std::optional<std::uint64_t>>> files;
  db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    if (!store.is_file_backed() || !store.writable()) return;
    std::optional<std::uint64_t> before;
    for (const auto& [held, end] : start.vector_ends) {
      if (held == &store) before = end;
    }
    if (!before || store.file_end() > *before) files.emplace_back(db.dir() / vector_file_name(field), before);
  });
  return files;
}

// Best effort: a record left in place is one a reopen reads, as the handle then does.
void cut_vector_file(const fs::path& path, std::optional<std::uint64_t> length) {
  try {
    if (length) {
      truncate_file(path.string(), *length);
    } else {
      remove_file(path.string());
    }
  } catch (const IoError&) {
  }
}

// What the handle was told that its directory does not hold.
struct HandleSettings {
  WalFormat wal_format;
  WalMode wal_mode;
  WalSync wal_sync;
  std::optional<std::uint64_t> ef_search;
};

HandleSettings settings_of(const Database& db) {
  return {db.log().wal_format(), db.log().wal_mode(), db.log().wal_sync(), db.vectors().ef_search()};
}

void keep_settings(Database& db, const HandleSettings& settings) {
  set_log_format(db, settings.wal_format);
  set_log_mode(db, settings.wal_mode);
  set_log_sync(db, settings.wal_sync);
  db.set_ef_search(settings.ef_search);
}

// Whether the directory still holds the file set the call began on: no compaction published a new
// one since (one that switched the handle gave it a new writer; one that could not, a refusal).
bool same_file_set(const Database& db, const CallStart& start) {
  return db.log().writer() == start.writer && db.log().refusal().empty();
}

// Cuts the failed call's vector files back (a new file set holds none of the call's records) and
// replaces `db` by what its directory holds then. The failed database is dropped before the
// directory is opened again: nothing of it writes after that.
void take_back(std::unique_ptr<Database>& db, const DatabaseOptions& options, const CallStart& start) {
  std::vector<std::pair<fs::path, std::optional<std::uint64_t>>> vector_files;
  if (same_file_set(*db, start)) vector_files = vector_files_written(*db, start);
  const HandleSettings settings = settings_of(*db);
  const fs::path dir = db->dir();
  // Writes the frames earlier calls of a bulk scope hold, and leaves no log for a compaction at
  // release.
  DatabaseLoader::attach_log(*db, nullptr);
  FileLock lock = db->release_directory_lock();
  db.reset();
  for (const auto& [path, length] : vector_files) cut_vector_file(path, length);
  try {
    db = reopen_database(dir, options, lock);
    keep_settings(*db, settings);
  } catch (const std::exception&) {
    db.reset();  // nothing reads the directory's state: the handle is closed
  }
}

}  // namespace

void run_write_call(std::unique_ptr<Database>& db, const DatabaseOptions& options, absl::FunctionRef<void()> call,
                    absl::FunctionRef<void()> taken_back) {
  if (!db || db->dir().empty() || db->read_only()) {
    call();
    return;
  }
  const CallStart start = note_start(*db);
  try {
    call();
  } catch (...) {
    if (!db) throw;
    const std::exception_ptr failure = std::current_exception();
    if (same_file_set(*db, start)) {
      try {
        db->cut_log_back(start.log_length);
      } catch (const InternalAbort&) {
        // The log no longer follows memory: taken back below, from whatever the file holds.
      }
    }
    if (may_have_changed(*db, start)) {
      take_back(db, options, start);
      taken_back();
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace varnoke
