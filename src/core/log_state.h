// The log part of a database: the writer (none: nothing is logged), the settings that shape what
// is written and when it is synced, and the counters of the automatic compaction check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace varnoke {

struct WalEntry;
class WalWriter;
enum class WalFormat : std::uint8_t;
enum class WalMode : std::uint8_t;
enum class WalSync : std::uint8_t;

// Whether writes run the automatic compaction check. Kept as the option's byte: 2 turns the check
// on, any other value leaves it off.
enum class AutoCompact : std::uint8_t { Off = 0, On = 2 };

// The settings an open takes from its options (DatabaseLoader::set_log_options).
struct LogOptions {
  AutoCompact auto_compact_mode;
  bool no_sync;
  std::uint64_t wal_size_limit;
  std::uint64_t paged_node_limit;
  bool compact_on_close;
};

class LogState {
 public:
  LogState();
  ~LogState();
  LogState(LogState&&) noexcept;
  LogState& operator=(LogState&&) noexcept;

  // ---- The writer ----------------------------------------------------------------------------
  bool active() const { return writer_ != nullptr; }
  // The writer; none when nothing is logged.
  const WalWriter* writer() const { return writer_.get(); }
  // Logs to `writer` from now on (open, compaction); the previous writer is closed.
  void attach(std::unique_ptr<WalWriter> writer);
  // Appends one entry; a `held` entry may stay in the writer's buffer (bulk), any other is synced
  // unless no_sync. Does nothing without a writer. A write or sync failure throws InternalAbort.
  void append(const WalEntry& entry, bool held);
  // Writes the held entries and syncs once; with no_sync it only writes them. Nothing without a writer.
  void sync_batch();
  // Length of the log, held frames included; 0 without a writer. A write that fails after logging
  // cuts the log back to the length it read before (cut_back), so that the log holds only what
  // memory holds.
  std::uint64_t size() const;
  void cut_back(std::uint64_t length);
  // Writes one entry to the file at once, held frames first, without a sync: short of memory, a
  // run of these needs no buffer that grows. Nothing without a writer.
  void write_now(const WalEntry& entry);
  // Whether an entry whose texts hold `text_bytes` bytes in all is taken without being measured:
  // there is no writer, or the entry is too small to be refused for its size.
  bool surely_takes(std::size_t text_bytes) const;
  // Throws Error, as its append would, when `entry` is too large for a frame; writes nothing. A
  // statement checks its entries so before it logs the first.
  void check_takes(const WalEntry& entry) const;
  // Throws Error when the writer refuses appends after a failed write (WalWriter::require_intact)
  // or after a compaction that could not switch the handle (refuse_appends).
  void require_intact() const;
  // After a failure that left memory holding changes the log does not: every later change refused.
  void mark_failed();
  // Whether the log follows memory: neither marked failed (mark_failed, a lost write of held frames,
  // a failed sync or cut) nor refusing appends (refuse_appends). Nothing without a writer.
  bool follows_memory() const;
  // How many entries that change the state (all but a unit's brackets) the writers took: a writing
  // call that moved the count, or left the log no longer following memory, may have changed memory
  // (every change is logged before it is applied; one applied first marks the log failed when its
  // entry cannot be written). Nothing is counted without a writer.
  std::uint64_t changes_logged() const { return changes_logged_; }
  // After a logged change ran out of memory: unchanged, its entries are cut off (from `log_before`),
  // so that a reopen does not make the change either; changed in part, the log holds the whole
  // change, which a reopen carries out, and the handle takes no further change.
  void settle_failed_change(bool changed, std::uint64_t log_before);

  // Appends a unit's end marker, allocating nothing, and syncs it unless no_sync (a statement that
  // ran out of memory closes its unit so). Nothing without a writer.
  void end_unit_now();

  // After a compaction whose new files are the directory's state failed to switch this handle to
  // them: its log is no longer the directory's, so every later append throws Error with `message`
  // before anything is changed (reads go on from memory, which holds what the files hold; a
  // reopen finishes the switch).
  void refuse_appends(std::string message) { refusal_ = std::move(message); }
  const std::string& refusal() const { return refusal_; }

  // ---- Settings ------------------------------------------------------------------------------
  // Encoding of a log started by compaction.
  WalFormat wal_format() const { return wal_format_; }
  void set_wal_format(WalFormat format) { wal_format_ = format; }
  // How UPDATE is logged.
  WalMode wal_mode() const { return wal_mode_; }
  void set_wal_mode(WalMode mode) { wal_mode_ = mode; }
  // The sync mode of the writer, and of a writer started by compaction.
  WalSync wal_sync() const { return wal_sync_; }
  void set_wal_sync(WalSync sync);
  bool no_sync() const { return no_sync_; }
  void set_no_sync(bool no_sync) { no_sync_ = no_sync; }
  // A log larger than this makes the automatic check compact.
  std::uint64_t wal_size_limit() const { return wal_size_limit_; }
  void set_wal_size_limit(std::uint64_t limit) { wal_size_limit_ = limit; }
  // Paged mode: this many nodes in memory make the automatic check compact.
  std::uint64_t paged_node_limit() const { return paged_node_limit_; }
  void set_paged_node_limit(std::uint64_t limit) { paged_node_limit_ = limit; }
  // On: the automatic compaction check runs after writes.
  AutoCompact auto_compact_mode() const { return auto_compact_mode_; }
  void set_auto_compact_mode(AutoCompact mode) { auto_compact_mode_ = mode; }
  // Compact a grown log when the database is released.
  bool compact_on_close() const { return compact_on_close_; }
  void set_compact_on_close(bool on) { compact_on_close_ = on; }

  // ---- Compaction check ----------------------------------------------------------------------
  // Counts one after-write step; true (and the count starts again) every `every`-th step.
  bool count_write(std::uint32_t every);
  std::uint32_t write_counter() const { return write_counter_; }
  // Set while a compaction runs, so that its own writes start no other.
  bool compacting() const { return compacting_; }
  void set_compacting(bool on) { compacting_ = on; }

  // True between a logged txn_begin and its txn_end (COMMIT, or one statement of several entries).
  bool txn_open() const { return txn_open_; }
  void set_txn_open(bool open) { txn_open_ = open; }

 private:
  void check_not_refused() const;

  // Appends `entry` to the writer (held or written), counting it in changes_logged() once taken
  // unless it is a unit's bracket.
  void write_counted(const WalEntry& entry, bool held);

  std::unique_ptr<WalWriter> writer_;
  std::string refusal_;
  std::uint64_t changes_logged_ = 0;
  std::uint64_t wal_size_limit_ = 67108864;
  std::uint64_t paged_node_limit_ = 200000;
  std::uint32_t write_counter_ = 0;
  AutoCompact auto_compact_mode_ = AutoCompact::Off;
  bool compact_on_close_ = false;
  bool compacting_ = false;
  bool txn_open_ = false;
  bool no_sync_ = false;
  WalFormat wal_format_{};  // Json
  WalMode wal_mode_{};      // Physical
  WalSync wal_sync_{};      // Full
};

}  // namespace varnoke
