#include "db_open.h"

#include "common/error.h"
#include "core/database.h"

namespace varnoke::py {

std::unique_ptr<Database> open_database_dir(const std::string& path, OpenMode mode) {
  throw IoError("opening a database directory is not available yet: " + path);
}

}  // namespace varnoke::py
