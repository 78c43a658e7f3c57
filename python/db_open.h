// Opening a database directory for the DB constructors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace varnoke {
class Database;
}

namespace varnoke::py {

enum class OpenMode : std::uint8_t { Writable, Paged, ReadOnly };

// Opens the database directory at `path`: DB(path) writable, DB.open_paged paged, DB.open_read_only
// read-only. Throws IoError with the reason when it cannot be opened.
std::unique_ptr<Database> open_database_dir(const std::string& path, OpenMode mode);

}  // namespace varnoke::py
