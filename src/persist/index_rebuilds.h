// The index work that ends an open: the declared full-text, BM25 and search indexes rebuilt from the
// restored and replayed state, and the HNSW graphs the replay could not keep up to date.
#pragma once

#include <optional>
#include <string>

#include "persist/index_file_reader.h"

namespace varnoke {

class Database;

// Before the log replay: the compact indexes of the last compaction (vecidx.bin), which hold the
// vectors of that compaction; the replay drops each field's whose vectors it changes, as the live
// writes did. A damaged file loads nothing, and the graphs answer instead.
void load_compact_indexes_before_replay(Database& db);

// After the log replay: the BM25 indexes are loaded from the directory's files when the replay
// changed no node or vector (`dirty` false) and rebuilt from the state otherwise or where the files
// fall short; the GIN and search indexes are rebuilt, the HNSW graphs the replay left behind are
// built when `dirty` (finish_replayed_graphs), and the spatial grid is loaded from its file or
// rebuilt. Returns the name of an index file written under its temp name for the open to publish
// (see open_search_indexes).
std::optional<std::string> rebuild_indexes_at_open(Database& db, bool dirty);

// The same for an open without a directory or log, over the files of the last compaction that
// `read` gives: BM25, search and compact indexes and the spatial grid are loaded from their bytes
// where those load, the rest as above with `dirty` false.
void open_indexes_from_files(Database& db, const IndexFileReader& read);

}  // namespace varnoke
