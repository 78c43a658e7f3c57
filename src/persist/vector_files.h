// The per-field vector files of a directory at open: the files a compacted snapshot points to, and
// the rewrite that gives every field held in memory after the replay its file.
#pragma once

namespace varnoke {

class Database;

// Opens every "vectors_<field>.bin" of the directory into Database::vector_stores (fields already
// there are passed over). A read-only database copies each file's vectors into memory, so what the
// log replays lands there and no file is written. Throws IoError when a file cannot be opened.
void open_vector_files(Database& db, bool writable);

// Backs every field whose store is held in memory by its file, after making the file hold exactly
// that store's vectors: a file that holds anything else (records of removed nodes, superseded
// records) is replaced through "<file>.tmp", synced and renamed over it.
void store_vectors_in_files(Database& db);

}  // namespace varnoke
