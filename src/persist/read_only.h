// The read-only mode of a directory database. A read-only open keeps no lock and no log writer and
// never writes into the directory, so every change made through it must be refused before it is
// logged or applied.
#pragma once

#include <string_view>

namespace varnoke {

class Database;

inline constexpr std::string_view kReadOnlyMessage = "database is opened read-only";

// A directory database opened without the directory lock: only open_read_only makes one.
bool is_read_only(const Database& db);
// Throws Error(kReadOnlyMessage) for a read-only database: the check a mutating entry point makes
// before it logs or changes anything.
void refuse_if_read_only(const Database& db);

}  // namespace varnoke
