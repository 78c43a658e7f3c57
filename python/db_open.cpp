/*
 * Maps an open mode to database options and opens a directory with them; Writable leaves both the
 * read_only and paged flags false.
 */
#include "db_open.h"

#include "core/database.h"
#include "persist/open.h"

namespace varnoke::py {

DatabaseOptions open_options(OpenMode mode) {
  DatabaseOptions options;
  options.read_only = mode == OpenMode::ReadOnly;
  options.paged = mode == OpenMode::Paged;
  return options;
}

std::unique_ptr<Database> open_database_dir(const std::string& path, OpenMode mode) {
  return open_database(path, open_options(mode));
}

}  // namespace varnoke::py
