#include "persist/index_rebuilds.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/database.h"
#include "core/index_build.h"
#include "schema/table_schema.h"
#include "storage/vector_file.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

// The names of one declaration list over all schemas, each once, in schema-map order.
std::vector<std::string> declared_fields(const Database& db, std::vector<std::string> IndexHint::*list) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  db.indexes.for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const std::string& field : schema.indexes.*list) {
      if (seen.insert(field).second) out.push_back(field);
    }
  });
  return out;
}

}  // namespace

bool build_hnsw_graph(Database& db, const std::string& field, std::uint64_t m, std::uint64_t ef_construction,
                      Metric metric) {
  VectorStore* store = db.vectors.vector_store(field);
  if (store == nullptr) return false;
  VectorStore& vectors = *store;
  vectors.remap();
  std::vector<NodeId> ids;
  ids.reserve(vectors.size());
  vectors.for_each([&](NodeId id, auto) { ids.push_back(id); });
  HnswGraph graph = HnswGraph::with_m(m);
  for (NodeId id : ids) graph.insert(metric, id, vectors, ef_construction);
  db.vectors.put_hnsw(field, make_owned<HnswGraph>(std::move(graph)), HnswSettings{m, ef_construction}, metric);
  return true;
}

void rebuild_hnsw_indexes(Database& db) {
  for (const std::string& field : declared_fields(db, &IndexHint::vector)) {
    const HnswSettings settings = db.vectors.hnsw_settings(field);
    build_hnsw_graph(db, field, settings.m, settings.ef_construction, Metric::Cosine);
  }
}

void rebuild_indexes_at_open(Database& db, bool dirty) {
  for (const std::string& field : declared_fields(db, &IndexHint::bm25)) rebuild_bm25_index(db, field);
  for (const std::string& field : declared_fields(db, &IndexHint::fulltext)) rebuild_gin_index(db, field);
  if (dirty) rebuild_hnsw_indexes(db);
  db.indexes.for_each_schema([&](const std::string& collection, const TableSchema& schema) {
    if (!schema.indexes.search.empty()) rebuild_collection_search_indexes(db, collection);
  });
}

}  // namespace varnoke
