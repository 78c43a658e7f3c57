#include "persist/search_files.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "core/database.h"
#include "core/search_indexes.h"
#include "text/search_file.h"

namespace varnoke {

namespace {

// Writes search.bin for the indexes held now; true when it was written.
bool write_search_file(Database& db, const std::string& path) {
  if (db.read_only()) return false;
  const std::optional<std::string> image = search_file_image(db);
  if (!image) return false;
  try {
    write_file_atomic(path, *image);
    return true;
  } catch (const IoError&) {
    return false;
  }
}

}  // namespace

void open_search_indexes(Database& db, bool dirty) {
  if (db.dir.empty()) return rebuild_search_indexes(db);
  const std::string path = (db.dir / "search.bin").string();
  if (!dirty && load_search_indexes(db, path)) return match_search_declarations(db);
  rebuild_search_indexes(db);
  // Paged mode serves the indexes from the mapping of the file just written.
  if (write_search_file(db, path) && db.topology_files) {
    search_indexes(db).clear();
    if (!load_search_indexes(db, path)) rebuild_search_indexes(db);
  }
}

void open_search_indexes_from(Database& db, std::optional<std::string> image) {
  std::optional<std::vector<LoadedSearchIndex>> loaded = image ? read_search_bytes(std::move(*image)) : std::nullopt;
  if (!loaded) return rebuild_search_indexes(db);
  for (LoadedSearchIndex& l : *loaded) search_indexes(db).install(std::move(l.collection), std::move(l.index));
  match_search_declarations(db);
}

}  // namespace varnoke
