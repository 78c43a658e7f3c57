#include "core/log_unit.h"

#include <new>

#include "common/error.h"
#include "core/database.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

void begin_unit(Database& db) {
  db.wal_append(wal::TxnBegin{});
  db.log.set_txn_open(true);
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
    db.log.set_txn_open(false);
    db.log.mark_failed();
    throw;
  }
  return nullptr;
}

// Closes the unit open in the log: its end marker, written without allocating after a failure.
void close_unit(Database& db, const std::exception_ptr& failure) {
  db.log.set_txn_open(false);
  if (failure) {
    db.log.end_unit_now();  // allocates nothing: memory may still be short
  } else {
    db.wal_append(wal::TxnEnd{});
  }
}

}  // namespace

void run_logged_unit(Database& db, bool several, const std::function<void()>& body) {
  if (!several || db.log.txn_open() || !db.log.active()) {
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

void set_log_format(Database& db, WalFormat format) { db.log.set_wal_format(format); }

void set_log_mode(Database& db, WalMode mode) { db.log.set_wal_mode(mode); }

void set_log_sync(Database& db, WalSync sync) { db.log.set_wal_sync(sync); }

}  // namespace varnoke
