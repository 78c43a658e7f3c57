// The per-field vector files of a directory at open: the files a compacted snapshot points to, and
// the files written for the fields held in memory after the replay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persist/snapshot.h"
#include "storage/vector_file.h"

namespace varnoke {

class Database;

// The field a vector file name was made from; none for a name the file-name mapping cannot produce.
std::optional<std::string> vector_field_of_file_name(std::string_view name);

// The digest of the node ids of the first records of each field's vector file, as many as
// compaction recorded writing, by field; none where the file holds fewer or no digest was recorded.
using VectorFileDigests = std::vector<std::pair<std::string, VectorIdDigest>>;

// What compaction recorded writing to the field's file; null when it recorded nothing for it.
const SnapVectorCount* written_count(const std::vector<SnapVectorCount>& counts, std::string_view field);

// Reads a field's vectors with `read`, which gives the node id of every record of the field's file,
// in file order, to the digest it is passed; adds to `digests` the digest of the records compaction
// wrote, when it recorded one.
template <class Read>
VectorStore read_digested(const std::vector<SnapVectorCount>& counts, const std::string& field,
                          VectorFileDigests& digests, Read&& read) {
  const SnapVectorCount* written = written_count(counts, field);
  VectorIdDigest ids(written != nullptr ? written->count : 0);
  VectorStore store = read(ids);
  if (written != nullptr && written->id_digest) digests.emplace_back(field, ids);
  return store;
}

// Opens every "vectors_<field>.bin" of the directory into Database::vector_stores (fields already
// there are passed over), taking the digest of the records compaction wrote, as `counts` records
// them. A read-only database copies each file's vectors into memory, so what the log replays lands
// there and no file is written. Throws IoError when a file cannot be opened.
VectorFileDigests open_vector_files(Database& db, bool writable, const std::vector<SnapVectorCount>& counts);

// Compaction writes each vector file whole before the snapshot whose HNSW graphs list the nodes of
// their fields, and later records only add to it: every node of a graph the snapshot restored must
// have a vector in its field's store. Throws IoError naming the file when one has none (a file cut
// short or damaged; no other file holds the vectors to rebuild it from). Runs before the replay.
void check_vector_files(const Database& db);

// Compaction records how many vectors it wrote to each field's file (`counts`, by field), and the
// digest of their node ids; later records only add to a file. Throws IoError naming the file when a
// store holds fewer (a file cut short on a record boundary, or damaged), is missing, or when the
// digest of its first records (`digests`, where taken) differs: an id changed, which would lose a
// node's vector in silence. Runs before the replay.
void check_vector_counts(const Database& db, const std::vector<SnapVectorCount>& counts,
                         const VectorFileDigests& digests = {});

// For every field whose store is held in memory and whose file holds anything but exactly that
// store's vectors (records of removed nodes, superseded records, or no file at all), writes the
// file anew as "<file>.tmp", synced. Returns the names of the files written; the caller renames
// each temporary over its file. Throws IoError.
std::vector<std::string> write_vector_files(const Database& db);

// Backs every field whose store is held in memory by its file, which by then holds exactly that
// store's vectors; a store whose file cannot be opened stays in memory.
void store_vectors_in_files(Database& db);

}  // namespace varnoke
