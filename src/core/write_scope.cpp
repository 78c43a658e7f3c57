// Entering and leaving write scopes, the bulk-load scope, the batch time and the replay mark.
#include "core/write_scope.h"

#include "core/database.h"
#include "core/database_parts.h"

namespace varnoke {

WriteScope::WriteScope(Database& db, Options options)
    : db_(db),
      options_(options),
      found_time_(db.write_modes().batch_now_ms_),
      found_bulk_(db.write_modes().bulk_),
      found_defer_(db.write_modes().defer_index_) {
  WriteModes& modes = DatabaseParts::write_modes(db_);
  ++modes.open_scopes_;
  modes.bulk_ = true;
  if (options_.defer_index) modes.defer_index_ = true;
  if (options_.batch_time && !modes.batch_now_ms_) modes.batch_now_ms_ = db_.write_time_ms();
}

WriteScope::~WriteScope() {
  if (!open_) return;
  if (!outermost()) {
    put_back_found_modes();
    return;
  }
  end_outermost_modes();
  try {
    db_.flush_deferred_index_updates();
  } catch (...) {
    // The exception that ended the scope is the one reported; the index work stays undone.
  }
}

void WriteScope::close() {
  // Cleared first, so that if the sync or flush below throws, the destructor returns at once and
  // does not lower the scope count a second time.
  open_ = false;
  if (!outermost()) {
    put_back_found_modes();
    return;
  }
  end_outermost_modes();
  db_.wal_sync_batch();
  db_.flush_deferred_index_updates();
  if (options_.after_write) db_.after_write();
}

// The count includes this scope: with one scope inside another it is 2 and the inner one gets
// false; once that has ended it is 1 and the outer one gets true.
bool WriteScope::outermost() const { return db_.write_modes().open_scopes_ == 1; }

void WriteScope::put_back_found_modes() {
  WriteModes& modes = DatabaseParts::write_modes(db_);
  --modes.open_scopes_;
  modes.bulk_ = found_bulk_;
  modes.defer_index_ = found_defer_;
  modes.batch_now_ms_ = found_time_;
}

void WriteScope::end_outermost_modes() {
  WriteModes& modes = DatabaseParts::write_modes(db_);
  --modes.open_scopes_;
  // Not found_bulk_: begin_bulk_load raises no scope count, so a scope opened during a bulk load
  // is still outermost and found bulk on; putting that back would keep the bulk load going.
  modes.bulk_ = false;
  modes.defer_index_ = false;
  modes.batch_now_ms_ = found_time_;
}

void WriteScope::begin_bulk_load(Database& db) { DatabaseParts::write_modes(db).bulk_ = true; }

void WriteScope::end_bulk_load(Database& db) {
  DatabaseParts::write_modes(db).bulk_ = false;
  db.wal_sync_batch();
  db.after_write();
}

BatchTime::BatchTime(Database& db, std::int64_t now_ms) : db_(db), found_(db.write_modes().batch_now_ms_) {
  // Replaces a time already set, where a WriteScope would keep it.
  DatabaseParts::write_modes(db_).batch_now_ms_ = now_ms;
}

BatchTime::~BatchTime() { DatabaseParts::write_modes(db_).batch_now_ms_ = found_; }

ReplayGuard::ReplayGuard(Database& db) : db_(db), found_(db.write_modes().replaying_) {
  DatabaseParts::write_modes(db_).replaying_ = true;
}

// Puts back what was found rather than false, so an inner guard leaves an outer guard's mark on.
ReplayGuard::~ReplayGuard() { DatabaseParts::write_modes(db_).replaying_ = found_; }

}  // namespace varnoke
