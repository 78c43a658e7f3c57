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

constexpr const char* kSearchFile = "search.bin";

// Writes search.bin for the indexes held now under its temp name, for the open to publish with the
// rest of its files; true when it was written.
bool stage_search_file(const Database& db) {
  const std::optional<std::string> image = search_file_image(db);
  if (!image) return false;
  try {
    write_synced(db.dir().string(), std::string(kSearchFile) + ".tmp", *image);
    return true;
  } catch (const IoError&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> open_search_indexes(Database& db, bool dirty) {
  if (db.dir().empty()) {
    rebuild_search_indexes(db);
    return std::nullopt;
  }
  const std::string path = (db.dir() / kSearchFile).string();
  if (!dirty && load_search_indexes(db, path)) {
    match_search_declarations(db);
    return std::nullopt;
  }
  rebuild_search_indexes(db);
  // A damaged file is repaired. After a replay that changed nodes the file is left as the last
  // compaction wrote it: the next open replays the same log.
  if (db.read_only() || dirty || !stage_search_file(db)) return std::nullopt;
  if (db.topology().files()) {
    search_indexes(db).clear();
    if (!load_search_indexes(db, path + ".tmp")) rebuild_search_indexes(db);
  }
  return std::string(kSearchFile);
}

void open_search_indexes_from(Database& db, std::optional<std::string> image) {
  std::optional<std::vector<LoadedSearchIndex>> loaded = image ? read_search_bytes(std::move(*image)) : std::nullopt;
  if (!loaded) return rebuild_search_indexes(db);
  for (LoadedSearchIndex& l : *loaded) search_indexes(db).install(std::move(l.collection), std::move(l.index));
  match_search_declarations(db);
}

}  // namespace varnoke
