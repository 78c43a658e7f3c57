#include "db_open.h"

#include "core/database.h"
#include "persist/open.h"

namespace varnoke::py {

std::unique_ptr<Database> open_database_dir(const std::string& path, OpenMode mode) {
  DatabaseOptions options;
  options.read_only = mode == OpenMode::ReadOnly;
  options.paged = mode == OpenMode::Paged;
  return open_database(path, options);
}

}  // namespace varnoke::py
