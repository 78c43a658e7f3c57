// Vector storage on the database: put_vector, get_vector, the per-field stores, the incremental
// HNSW insert, and the vector parts of removal and of the memory report.
#include "core/vector_ops.h"

#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "schema/table_schema.h"
#include "storage/vector_file.h"
#include "storage/wal_entry.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

bool declared_vector_index(const Database& db, std::string_view field) {
  for (const auto& [collection, schema] : db.indexes.schemas) {
    if (string_list_contains(field, schema->indexes.vector)) return true;
  }
  return false;
}

void insert_into_graph(Database& db, const std::string& field, NodeId id, VectorStore& store) {
  store.remap();
  std::uint64_t m = kDefaultHnswM;
  std::uint64_t ef_construction = kDefaultEfConstruction;
  if (auto it = db.vectors.hnsw_settings.find(field); it != db.vectors.hnsw_settings.end()) {
    std::tie(m, ef_construction) = it->second;
  }
  Metric metric = Metric::Cosine;
  if (auto it = db.vectors.vector_metrics.find(field); it != db.vectors.vector_metrics.end()) metric = it->second;
  auto [slot, created] = db.vectors.hnsw_indexes.try_emplace(field);
  if (created) slot->second = make_owned<HnswGraph>(HnswGraph::with_m(m));
  slot->second->insert(metric, id, store, ef_construction);
}

}  // namespace

VectorStore& Database::ensure_vector_store(std::string_view field) {
  std::string name(field);
  auto it = vectors.vector_stores.find(name);
  if (it != vectors.vector_stores.end()) return *it->second;
  Owned<VectorStore> store;
  if (dir.empty()) {
    store = make_owned<VectorStore>();
  } else if (read_only()) {
    // The files belong to whichever process writes the directory: an existing file is read in
    // place, a missing one means no vectors yet.
    try {
      store = make_owned<VectorStore>(VectorStore::open(dir.string(), field, false));
    } catch (const IoError&) {
      store = make_owned<VectorStore>();
    }
  } else {
    store = make_owned<VectorStore>(VectorStore::open(dir.string(), field, true));
  }
  return *vectors.vector_stores.emplace(std::move(name), std::move(store)).first->second;
}

void Database::put_vector(std::string_view slug, std::string_view field, std::vector<float> data) {
  check_vector_length(data.size());
  require_writable("vectors");
  VectorStore& store = ensure_vector_store(field);
  store.check_put(data.size());

  WalEntry entry(wal::PutVector{std::string(slug), std::string(field), std::move(data)});
  wal_append(entry);
  const NodeId id = seahash(slug);
  store.put(id, std::move(std::get<wal::PutVector>(entry.value).data));
  vectors.compact_indexes.erase(std::string(field));

  if (declared_vector_index(*this, field)) insert_into_graph(*this, std::string(field), id, store);
}

std::optional<std::vector<float>> Database::get_vector(std::string_view slug, std::string_view field) const {
  auto it = vectors.vector_stores.find(std::string(field));
  if (it == vectors.vector_stores.end()) return std::nullopt;
  return it->second->get(seahash(slug));
}

void remove_node_vectors(Database& db, NodeId id) {
  for (auto& [field, store] : db.vectors.vector_stores) store->erase(id);
  db.vectors.compact_indexes.clear();
  if (db.write_modes.replaying()) return;
  for (auto& [field, graph] : db.vectors.hnsw_indexes) graph->remove_node(id);
}

VectorMemory vector_memory(const Database& db) {
  VectorMemory memory;
  for (const auto& [field, store] : db.vectors.vector_stores) memory.vector_stores += store->memory_bytes();
  for (const auto& [field, graph] : db.vectors.hnsw_indexes) memory.hnsw_graphs += graph->memory_bytes();
  return memory;
}

}  // namespace varnoke
