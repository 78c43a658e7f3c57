// search.bin at open and at compaction.
#pragma once

#include <optional>
#include <string>

namespace varnoke {

class Database;

// The search indexes at the end of an open: rebuilt from the data after a replay that changed
// nodes (`dirty`) or when search.bin does not load, otherwise loaded from it (served from its
// mapping in paged mode). A writable open writes a rebuilt set's file under its temp name when the
// file did not load after a replay that changed nothing, and returns its name for the open to
// publish; a failed write is passed over.
std::optional<std::string> open_search_indexes(Database& db, bool dirty);
// The same for an open without a directory, from the bytes of search.bin when it has them: loaded
// from memory, or rebuilt when they are missing or damaged.
void open_search_indexes_from(Database& db, std::optional<std::string> image);

}  // namespace varnoke
