// The index work that ends an open: the declared full-text, BM25, search and HNSW indexes rebuilt
// from the restored and replayed state.
#pragma once

#include <optional>
#include <string>

#include "persist/index_file_reader.h"

namespace varnoke {

class Database;

// Every declared vector field gets a graph built anew with its recorded m, ef_construction and
// metric (16, 200 and Cosine when none); a field without vectors keeps what it has.
void rebuild_hnsw_indexes(Database& db);

// After the log replay: the BM25 indexes are loaded from the directory's files when the replay
// changed no node or vector (`dirty` false) and rebuilt from the state otherwise or where the files
// fall short; the GIN and search indexes are rebuilt, the HNSW graphs too when `dirty`, and the
// spatial grid is loaded from its file or rebuilt. Returns the name of an index file written under
// its temp name for the open to publish (see open_search_indexes).
std::optional<std::string> rebuild_indexes_at_open(Database& db, bool dirty);

// The same for an open without a directory or log, over the files of the last compaction that
// `read` gives: BM25, search and compact indexes and the spatial grid are loaded from their bytes
// where those load, the rest as above with `dirty` false.
void open_indexes_from_files(Database& db, const IndexFileReader& read);

}  // namespace varnoke
