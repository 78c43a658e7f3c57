/*
 * Turns the database's BM25 indexes into named byte images for a caller to write, and at open
 * turns such images back into installed indexes. Loading goes from a directory handle to a reader
 * function and on to the decoder, which asks that reader for a field's postings under the name the
 * writing side gave them. A failed read of the main file or a failed decode installs nothing, so
 * callers go by the returned set of fields.
 */
#include "persist/text_index_files.h"

#include <optional>

#include "common/error.h"
#include "common/file.h"
#include "common/file_name.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "schema/table_schema.h"
#include "text/bm25.h"
#include "text/bm25_file.h"

namespace varnoke {

namespace {

// Written by earlier compactions (every GIN store) and read by no open, which builds GIN indexes
// from the data: the next compaction removes it.
constexpr std::string_view kRetiredGinFile = "gin.bin";
constexpr std::string_view kBm25File = "bm25.bin";
constexpr std::string_view kPostingsPrefix = "bm25_";
constexpr std::string_view kPostingsSuffix = ".postings";

}  // namespace

std::string postings_file_name(std::string_view field) {
  return std::string(kPostingsPrefix) + file_name_component(field) + std::string(kPostingsSuffix);
}

namespace {

// `list` picks which of the IndexHint lists to search. One schema naming the field is enough; the
// visit has no early exit, so `found` carries a hit past the schemas that follow.
bool declared(const Database& db, std::vector<std::string> IndexHint::*list, std::string_view field) {
  bool found = false;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    found = found || string_list_contains(field, schema.indexes.*list);
  });
  return found;
}

// The bytes of a file of the directory, or none when it cannot be read.
std::optional<std::string> read_in(const File& dir, std::string_view name) {
  try {
    return File::open_in(dir, std::string(name), OpenMode::Read).read_all();
  } catch (const IoError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> text_index_files(const Database& db) {
  std::vector<std::pair<std::string, std::string>> files;
  if (db.indexes().bm25().empty()) return files;
  Bm25Files bm25 = encode_bm25_files(db.indexes().bm25().indexes());
  files.emplace_back(std::string(kBm25File), std::move(bm25.bin));
  for (auto& [field, bytes] : bm25.postings) files.emplace_back(postings_file_name(field), std::move(bytes));
  return files;
}

bool is_text_index_file_name(std::string_view name) {
  // Postings files are matched by prefix and suffix, not against the current indexes, so the file
  // of a field that no longer has an index is recognised too.
  return name == kBm25File || name == kRetiredGinFile ||
         (name.starts_with(kPostingsPrefix) && name.ends_with(kPostingsSuffix));
}

absl::flat_hash_set<std::string> load_bm25_files(Database& db) {
  File dir;
  try {
    dir = File::open_directory(db.dir().string());
  } catch (const IoError&) {
    return {};
  }
  return load_bm25_images(db, [&dir](std::string_view name) { return read_in(dir, name); });
}

absl::flat_hash_set<std::string> load_bm25_images(Database& db, const IndexFileReader& read) {
  absl::flat_hash_set<std::string> installed;
  const std::optional<std::string> bin = read(kBm25File);
  if (!bin) return installed;
  std::optional<std::vector<Bm25Index>> indexes =
      decode_bm25_files(*bin, [&](std::string_view field) { return read(postings_file_name(field)); });
  if (!indexes) return installed;
  for (Bm25Index& index : *indexes) {
    if (!declared(db, &IndexHint::bm25, index.field())) continue;
    // Copied before the index is moved into the database, because the name is still needed for the
    // built mark and the result.
    std::string field = index.field();
    DatabaseLoader::load_bm25(db, std::move(index));
    mark_index_built(db, "bm25", field, kBm25BuildVersion);
    installed.insert(std::move(field));
  }
  return installed;
}

}  // namespace varnoke
