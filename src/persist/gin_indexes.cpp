/*
 * Moves GIN stores between a database and one file. Writing passes pointers to the database's own
 * stores, so none is copied here. Loading tries to map the file when topology files are open, and
 * falls back to the full read when that yields nothing; both paths hand their stores to
 * DatabaseLoader::put_gin by field.
 */
#include "persist/gin_indexes.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "schema/table_schema.h"
#include "storage/gin_file.h"

namespace varnoke {

namespace {

bool install_mapped(Database& db, const std::string& path) {
  std::optional<std::vector<GinStore>> stores = GinStore::map_file(path);
  if (!stores) return false;
  for (GinStore& store : *stores) {
    // Copied out first, because the next line moves the store that holds the name.
    std::string field = store.field;
    DatabaseLoader::put_gin(db, std::move(field), std::make_unique<GinStore>(std::move(store)));
  }
  return true;
}

bool install_read(Database& db, const std::string& path) {
  std::optional<std::vector<GinStore>> stores = GinStore::read_file(path);
  if (!stores) return false;
  absl::flat_hash_map<std::string, GinStore> loaded;
  for (GinStore& store : *stores) {
    std::string field = store.field;
    // Of two stores for one field, the later wins.
    loaded.insert_or_assign(std::move(field), std::move(store));
  }
  // Settled before the first put_gin: with fields a and b declared and only a loaded, nothing is
  // installed.
  bool complete = true;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const std::string& field : schema.indexes.fulltext) complete = complete && loaded.contains(field);
  });
  if (!complete) return false;
  for (auto& [field, store] : loaded) {
    mark_index_built(db, "gin", field, kGinBuildVersion);
    DatabaseLoader::put_gin(db, field, std::make_unique<GinStore>(std::move(store)));
  }
  return true;
}

}  // namespace

void write_gin_file(const Database& db, const std::string& path) {
  std::vector<const GinStore*> stores;
  stores.reserve(db.indexes().gin_count());
  db.indexes().for_each_gin([&](const std::string&, const GinStore& store) { stores.push_back(&store); });
  GinStore::write_file(stores, path);
}

bool load_gin_file(Database& db, const std::string& path) {
  if (db.topology().files() && install_mapped(db, path)) return true;
  return install_read(db, path);
}

}  // namespace varnoke
