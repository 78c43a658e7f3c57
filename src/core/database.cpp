// Construction and release of the database record, the directory lock, the read-only check, the
// log append, the bulk-load scope and the clock.
#include "core/database.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/json_value.h"
#include "storage/wal.h"

namespace varnoke {

namespace {

// Logs of at most this many bytes are left alone by compact_on_close.
constexpr std::uintmax_t kCompactOnCloseLogSize = 4096;

}  // namespace

Database::Database() = default;
Database::Database(DatabaseMode mode, std::filesystem::path dir) : mode_(mode), dir_(std::move(dir)) {}
Database::Database(Database&&) noexcept = default;
// With compact_on_close set, a writable directory database whose log has grown past 4096 bytes is
// compacted before its members are released; the outcome is ignored (either file set stays valid).
Database::~Database() {
  if (!log_.compact_on_close() || !compact_directory_ || dir_.empty() || !log_.active() || log_.compacting()) return;
  std::error_code ec;
  const std::uintmax_t wal_size = std::filesystem::file_size(dir_ / "wal.log", ec);
  if (ec || wal_size <= kCompactOnCloseLogSize) return;
  log_.set_compacting(true);
  try {
    compact_directory_(*this);
  } catch (...) {
    // Nothing can be reported from a release; the old file set stays in use.
  }
}

void Database::refuse_read_only(std::string_view what) {
  std::string message = "database is opened read-only";
  if (!what.empty()) message.append(": ").append(what).append(" cannot be stored");
  throw Error(message);
}

void Database::wal_append(const WalEntry& entry) { log_.append(entry, write_modes_.bulk()); }

void Database::wal_sync_batch() { log_.sync_batch(); }

void Database::begin_bulk() { WriteScope::begin_bulk_load(*this); }

void Database::end_bulk() { WriteScope::end_bulk_load(*this); }

std::int64_t Database::write_time_ms() const {
  if (const std::optional<std::int64_t> batch = write_modes_.batch_now_ms()) return *batch;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace varnoke
