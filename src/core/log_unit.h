// The units of the log: the txn_begin/txn_end brackets around a statement of several entries or a
// COMMIT, their closing after a failure, and the log settings the SET statements change.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace varnoke {

class Database;
enum class WalFormat : std::uint8_t;
enum class WalMode : std::uint8_t;
enum class WalSync : std::uint8_t;

// Runs `body` with its log entries between txn_begin and txn_end, so that replay applies all of
// them or none (a statement cut short by a crash leaves nothing half-applied). A body of one entry
// (`several` false), one inside COMMIT, which brackets its statements already, or one with no log
// gets no brackets. txn_end is written also when `body` throws: what it applied before the throw
// stays applied, and replay must repeat it.
void run_logged_unit(Database& db, bool several, const std::function<void()>& body);

// COMMIT's unit: `body` runs after a txn_begin it logs itself, and the unit is closed whatever
// `body` throws that still lets it close (an Error, running out of memory, an interrupt: what ran
// stays applied and logged), which is returned (null when it ran through) for the caller to
// rethrow once it has closed its write scope. A failed file write propagates, leaving the unit
// open and the handle refusing changes. A handle on a directory then takes the failed COMMIT back
// whole (persist/write_call.h).
std::exception_ptr run_committed_unit(Database& db, const std::function<void()>& body);

// SET WAL_FORMAT (the encoding of the log the next compaction starts), SET WAL_MODE (how UPDATE is
// logged) and SET WAL_SYNC (the writer's sync mode, and that of a writer a compaction starts).
void set_log_format(Database& db, WalFormat format);
void set_log_mode(Database& db, WalMode mode);
void set_log_sync(Database& db, WalSync sync);

}  // namespace varnoke
