/*
 * Derives the mode from the database's own state: a non-empty directory path whose lock is not
 * held.
 */
#include "persist/read_only.h"

#include <string>

#include "common/error.h"
#include "core/database.h"

namespace varnoke {

bool is_read_only(const Database& db) { return !db.dir.empty() && !db.lock_file.is_held(); }

void refuse_if_read_only(const Database& db) {
  if (is_read_only(db)) throw Error(std::string(kReadOnlyMessage));
}

}  // namespace varnoke
