// search.bin at open and at compaction.
#pragma once

namespace varnoke {

class Database;

// The search indexes at the end of an open: rebuilt from the data after a replay that changed
// nodes (`dirty`) or when search.bin does not load, otherwise loaded from it (served from its
// mapping in paged mode). A writable open rewrites a rebuilt set's file, ignoring a failure.
void open_search_indexes(Database& db, bool dirty);

}  // namespace varnoke
