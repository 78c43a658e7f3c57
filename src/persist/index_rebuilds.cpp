#include "persist/index_rebuilds.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "core/vector_ops.h"
#include "geo/grid_file.h"
#include "persist/search_files.h"
#include "persist/spatial_grid_file.h"
#include "persist/text_index_files.h"
#include "schema/table_schema.h"
#include "vector/compact_index.h"

namespace varnoke {

namespace {

// The names of one declaration list over all schemas, each once, in schema-map order.
std::vector<std::string> declared_fields(const Database& db, std::vector<std::string> IndexHint::*list) {
  std::vector<std::string> out;
  SafeHashSet<std::string> seen;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const std::string& field : schema.indexes.*list) {
      if (seen.insert(field).second) out.push_back(field);
    }
  });
  return out;
}

// The declared BM25 indexes not in `loaded`, built from the data.
void rebuild_bm25_indexes_except(Database& db, const absl::flat_hash_set<std::string>& loaded) {
  for (const std::string& field : declared_fields(db, &IndexHint::bm25)) {
    if (!loaded.contains(field)) rebuild_bm25_index(db, field);
  }
}

// GIN indexes have no file: they are built from the data at every open.
void rebuild_gin_indexes(Database& db) {
  for (const std::string& field : declared_fields(db, &IndexHint::fulltext)) rebuild_gin_index(db, field);
}

}  // namespace

std::optional<std::string> rebuild_indexes_at_open(Database& db, bool dirty) {
  // A replay that changed no node leaves the files of the last compaction describing the data.
  const bool files_current = !dirty && !db.dir().empty();
  rebuild_bm25_indexes_except(db, files_current ? load_bm25_files(db) : absl::flat_hash_set<std::string>());
  rebuild_gin_indexes(db);
  if (dirty) finish_replayed_graphs(db);
  open_spatial_grid(db, dirty);
  return open_search_indexes(db, dirty);
}

void load_compact_indexes_before_replay(Database& db) {
  DatabaseLoader::load_compact_indexes(db, (db.dir() / kCompactIndexFile).string());
}

void open_indexes_from_files(Database& db, const IndexFileReader& read) {
  rebuild_bm25_indexes_except(db, load_bm25_images(db, read));
  rebuild_gin_indexes(db);
  open_spatial_grid_from(db, read(kGridFileName));
  open_search_indexes_from(db, read("search.bin"));
  if (std::optional<std::string> image = read(kCompactIndexFile)) {
    auto bytes = std::make_shared<const std::string>(std::move(*image));
    DatabaseLoader::load_compact_indexes(db, bytes, *bytes);
  }
}

}  // namespace varnoke
