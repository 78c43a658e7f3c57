#include "core/log_unit.h"

#include <cstdint>
#include <new>

#include "common/error.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

void begin_unit(Database& db) {
  db.wal_append(wal::TxnBegin{});
  DatabaseParts::log(db).set_txn_open(true);
}

// Runs `body` inside an open unit and returns what it threw that still lets the unit close; null
// when it ran through.
std::exception_ptr run_unit_body(Database& db, const std::function<void()>& body) {
  try {
    body();
  } catch (const Error&) {
    return std::current_exception();
  } catch (const std::bad_alloc&) {
    // The body leaves the log holding what it stored: that part is closed like any other.
    return std::current_exception();
  } catch (const Interrupted&) {
    return std::current_exception();
  } catch (const InternalAbort&) {
    // A failed file write: memory may hold what the log lost. The unit is left open (a reopen
    // drops it) and the handle takes no further change.
    DatabaseParts::log(db).set_txn_open(false);
    DatabaseParts::log(db).mark_failed();
    throw;
  }
  return nullptr;
}

// Closes the unit open in the log: its end marker, written without allocating after a failure.
void close_unit(Database& db, const std::exception_ptr& failure) {
  DatabaseParts::log(db).set_txn_open(false);
  if (failure) {
    DatabaseParts::log(db).end_unit_now();  // allocates nothing: memory may still be short
  } else {
    db.wal_append(wal::TxnEnd{});
  }
}

}  // namespace

void run_logged_unit(Database& db, bool several, const std::function<void()>& body) {
  if (!several || db.log().txn_open() || !db.log().active()) {
    body();
    return;
  }
  begin_unit(db);
  const std::exception_ptr failure = run_unit_body(db, body);
  close_unit(db, failure);
  if (failure) std::rethrow_exception(failure);
}

std::exception_ptr run_committed_unit(Database& db, const std::function<void()>& body) {
  std::exception_ptr failure = run_unit_body(db, [&] {
    begin_unit(db);
    body();
  });
  close_unit(db, failure);
  return failure;
}

void set_log_format(Database& db, WalFormat format) { DatabaseParts::log(db).set_wal_format(format); }

void set_log_mode(Database& db, WalMode mode) { DatabaseParts::log(db).set_wal_mode(mode); }

void set_log_sync(Database& db, WalSync sync) { DatabaseParts::log(db).set_wal_sync(sync); }

void Database::cut_log_back(std::uint64_t length) { log_.cut_back(length); }

void Database::mark_log_failed() { log_.mark_failed(); }

void Database::settle_failed_log_change(bool changed, std::uint64_t log_before) {
  log_.settle_failed_change(changed, log_before);
}

void Database::write_log_now(const WalEntry& entry) { log_.write_now(entry); }

}  // namespace varnoke
