// Opening a database directory for the DB constructors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace varnoke {
class Database;
struct DatabaseOptions;
}  // namespace varnoke

namespace varnoke::py {

enum class OpenMode : std::uint8_t { Writable, Paged, ReadOnly };

// The options a directory is opened with: DB(path) writable, DB.open_paged paged,
// DB.open_read_only read-only.
DatabaseOptions open_options(OpenMode mode);

// Opens the database directory at `path` with open_options(mode). Throws IoError with the reason
// when it cannot be opened.
std::unique_ptr<Database> open_database_dir(const std::string& path, OpenMode mode);

}  // namespace varnoke::py
