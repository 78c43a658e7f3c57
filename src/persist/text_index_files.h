// The files of the full-text indexes in a database directory: bm25.bin and one postings file per
// BM25 field (GIN indexes have no file: every open builds them from the data). Compaction writes them with the rest of
// its file set; an open whose log replay changed no node loads the BM25 files instead of rebuilding, and rebuilds
// whatever they lack or do not vouch for.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "persist/index_file_reader.h"

namespace varnoke {

class Database;

// (file name, bytes) of every text-index file the database's current indexes make: bm25.bin and
// the postings files, none without a BM25 index. Postings file names go through the safe file-name
// helper.
std::vector<std::pair<std::string, std::string>> text_index_files(const Database& db);
// "bm25_" + the field name made safe for a file name + ".postings".
std::string postings_file_name(std::string_view field);
// Whether a compaction that did not write `name` should delete it: bm25.bin, postings files, and
// the gin.bin earlier compactions wrote.
bool is_text_index_file_name(std::string_view name);

// Installs the BM25 indexes of the directory's bm25.bin whose fields a schema declares, each
// checked against its postings file; returns the fields installed. Nothing for missing, damaged or
// mismatched files. Files are opened inside the directory without following symbolic links.
absl::flat_hash_set<std::string> load_bm25_files(Database& db);
// The same over the files `read` gives.
absl::flat_hash_set<std::string> load_bm25_images(Database& db, const IndexFileReader& read);

}  // namespace varnoke
