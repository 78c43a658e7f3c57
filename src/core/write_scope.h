// The write modes of a Database and the only code that changes them: the write scope of batch
// operations, the bulk-load scope of DB.begin_bulk / DB.end_bulk, the batch timestamp and the
// replay guard.
//
// What each mode changes while it is on:
// - bulk: a log append is held in the writer instead of being synced, and the after-write step
//   does not count the write toward the automatic-compaction check;
// - defer_index: GIN, BM25 and search-index upkeep is recorded in the pending sets instead of done;
// - batch_now_ms: every node stored takes this one timestamp;
// - replaying: the log is being replayed at open; the index builds and upkeep the open redoes
//   afterwards wait for it (the HNSW graphs are kept up to date in place, see
//   core/vector_ops.h).
//
// What a WriteScope promises:
// - Scopes nest. Entering one turns bulk on (and index deferral and a batch time when asked;
//   a batch time already set is kept).
// - close() of an inner scope puts back the modes the scope found; the log is not synced and no
//   deferred work is done, so a batch scope run inside another (a DELETE inside COMMIT) adds no
//   sync of its own.
// - close() of the outermost scope turns bulk and index deferral off (bulk also when a bulk-load
//   scope was open before it: that scope ends here), drops a batch time it set, then writes and
//   syncs the log once (only writes it with no_sync), performs the deferred index work and, when
//   asked, runs the after-write step. A failed sync aborts (InternalAbort) with the modes already
//   restored and the deferred work still pending.
// - A scope destroyed without close(), that is, left by a throw, restores the modes as close()
//   would and syncs nothing. The outermost one still performs the deferred index work; a failure
//   there is dropped, since the exception in flight is the one the caller sees.
// - A deferred rebuild that fails (out of memory) leaves its index as it was and stays pending,
//   with those not reached, for the next outermost scope's end.
#pragma once

#include <cstdint>
#include <optional>

namespace varnoke {

class Database;

class WriteModes {
 public:
  bool bulk() const { return bulk_; }
  bool defer_index() const { return defer_index_; }
  std::optional<std::int64_t> batch_now_ms() const { return batch_now_ms_; }
  bool replaying() const { return replaying_; }

  WriteModes() = default;
  WriteModes(const WriteModes&) = default;  // a moved Database takes its modes along
  WriteModes& operator=(const WriteModes&) = delete;

 private:
  friend class WriteScope;
  friend class BatchTime;
  friend class ReplayGuard;

  std::optional<std::int64_t> batch_now_ms_;
  std::uint32_t open_scopes_ = 0;
  bool bulk_ = false;
  bool defer_index_ = false;
  bool replaying_ = false;
};

class WriteScope {
 public:
  struct Options {
    bool defer_index = false;  // defer GIN, BM25 and search-index upkeep to the end
    bool batch_time = false;   // one timestamp for every node stored inside
    bool after_write = false;  // the outermost close ends with the after-write step
  };

  WriteScope(Database& db, Options options);
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  // Ends the scope normally (see above). Call once.
  void close();
  // Whether no other scope was open when this one began: its close performs the deferred work.
  bool outermost() const;

  // The bulk-load scope of DB.begin_bulk / DB.end_bulk. It is not RAII and does not nest: begin
  // turns bulk on (a second begin changes nothing); end turns it off (also when none was open),
  // syncs the log once and runs the after-write step, leaving deferred index work alone. The first
  // end, or the close of any outermost WriteScope, ends it.
  static void begin_bulk_load(Database& db);
  static void end_bulk_load(Database& db);

 private:
  void put_back_found_modes();
  void end_outermost_modes();

  Database& db_;
  Options options_;
  // The modes found on entry.
  std::optional<std::int64_t> found_time_;
  bool found_bulk_;
  bool found_defer_;
  bool open_ = true;
};

// Every node stored while the guard lives takes `now_ms` as its time; the time found on entry comes
// back at its end.
class BatchTime {
 public:
  BatchTime(Database& db, std::int64_t now_ms);
  ~BatchTime();
  BatchTime(const BatchTime&) = delete;
  BatchTime& operator=(const BatchTime&) = delete;

 private:
  Database& db_;
  std::optional<std::int64_t> found_;
};

// Marks the database as replaying its log while the guard lives; the mark found on entry comes back
// at its end, also when the replay throws.
class ReplayGuard {
 public:
  explicit ReplayGuard(Database& db);
  ~ReplayGuard();
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

 private:
  Database& db_;
  bool found_;
};

}  // namespace varnoke
