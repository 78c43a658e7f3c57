// gin.bin (storage/gin_file.h) and the GIN indexes of a database: which stores are written, and
// how the stores read back are installed.
#pragma once

#include <string>

namespace varnoke {

class Database;

// Writes every GinStore of db.gin_indexes to `path`, as GinStore::write_file.
void write_gin_file(const Database& db, const std::string& path);

// Installs the indexes of gin.bin into db.gin_indexes: mapped when the database keeps topology
// files open (no bitmap decoded), else read and decoded whole, and then only when every field a
// schema declares fulltext is present (their build versions are recorded). False, with nothing
// installed, for a missing, damaged or foreign file; never throws for its content.
bool load_gin_file(Database& db, const std::string& path);

}  // namespace varnoke
