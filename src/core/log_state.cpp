/*
 * Passes log entries on to an optional writer; with none attached, writing does nothing. Two
 * separate conditions stop changes: the refusal text kept here, which throws before the writer is
 * even looked at, and the failed state the writer keeps itself. Synced appends, held appends and
 * direct writes share one counting step, while a unit's end marker written after a failure goes
 * straight to the writer.
 */
#include "core/log_state.h"

#include <utility>

#include "common/error.h"
#include "storage/wal.h"

namespace varnoke {

// The special members are defined here because the header only forward-declares WalWriter, and a
// unique_ptr needs the complete type to delete it.
LogState::LogState() = default;

void LogState::check_not_refused() const {
  if (!refusal_.empty()) throw Error(refusal_);
}
LogState::~LogState() = default;
LogState::LogState(LogState&&) noexcept = default;
LogState& LogState::operator=(LogState&&) noexcept = default;

void LogState::attach(std::unique_ptr<WalWriter> writer) { writer_ = std::move(writer); }

void LogState::write_counted(const WalEntry& entry, bool held) {
  if (held) {
    writer_->append_held(entry);
  } else {
    writer_->append(entry);
  }
  // Reached only when the append did not throw, so a lost entry is not counted: a begin, two puts
  // and an end add 2.
  if (entry.op() != WalOp::TxnBegin && entry.op() != WalOp::TxnEnd) ++changes_logged_;
}

// Held appends are written in large chunks (see WalWriter): they are not synced, so a crash may
// lose them either way; at most kWalHeldBound bytes are held.
void LogState::append(const WalEntry& entry, bool held) {
  check_not_refused();
  if (!writer_) return;
  write_counted(entry, held);
  if (!held && !no_sync_) writer_->sync();
}

void LogState::sync_batch() {
  if (!writer_) return;
  if (no_sync_) {
    writer_->flush();
  } else {
    writer_->sync();
  }
}

std::uint64_t LogState::size() const { return writer_ ? writer_->size() : 0; }

void LogState::cut_back(std::uint64_t length) {
  if (writer_) writer_->cut_back(length);
}

void LogState::write_now(const WalEntry& entry) {
  check_not_refused();
  if (writer_) write_counted(entry, false);
}

bool LogState::surely_takes(std::size_t text_bytes) const {
  return writer_ == nullptr || wal_entry_surely_fits(text_bytes);
}

void LogState::check_takes(const WalEntry& entry) const {
  if (writer_) check_wal_entry_fits(entry, writer_->format());
}

void LogState::require_intact() const {
  check_not_refused();
  if (writer_) writer_->require_intact();
}

void LogState::mark_failed() {
  if (writer_) writer_->mark_failed();
}

bool LogState::follows_memory() const { return refusal_.empty() && (!writer_ || !writer_->failed()); }

void LogState::settle_failed_change(bool changed, std::uint64_t log_before) {
  if (changed) {
    mark_failed();
  } else {
    cut_back(log_before);
  }
}

void LogState::end_unit_now() {
  check_not_refused();
  if (!writer_) return;
  writer_->append_unit_end();
  if (!no_sync_) writer_->sync();
}

void LogState::set_wal_sync(WalSync sync) {
  wal_sync_ = sync;
  if (writer_) writer_->set_sync_mode(sync);
}

// With `every` at 3 the calls answer false, false, true and start over; 0 or 1 answers true on
// each call.
bool LogState::count_write(std::uint32_t every) {
  if (++write_counter_ < every) return false;
  write_counter_ = 0;
  return true;
}

}  // namespace varnoke
