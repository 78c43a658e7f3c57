// Vector storage on the database: put_vector, get_vector, the per-field stores, the incremental
// HNSW insert and the bulk build of a field's graph, and the vector parts of removal and of the
// memory report.
#include "core/vector_ops.h"

#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "schema/table_schema.h"
#include "storage/vector_file.h"
#include "storage/wal_entry.h"
#include "vector/hnsw.h"
#include "vector/hnsw_bulk.h"

namespace varnoke {

namespace {

bool declared_vector_index(const Database& db, std::string_view field) {
  bool declared = false;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    declared = declared || string_list_contains(field, schema.indexes.vector);
  });
  return declared;
}

// A field without a graph gets one of every vector its store holds: the vectors stored before it
// was declared (a column renamed onto it) belong in it as much as the one just put.
void insert_into_graph(Database& db, const std::string& field, NodeId id, VectorStore& store) {
  store.remap();
  VectorSet& vectors = DatabaseParts::vectors(db);
  const HnswSettings settings = vectors.hnsw_settings(field);
  const Metric metric = vectors.metric(field);
  HnswGraph* graph = vectors.hnsw(field);
  if (graph == nullptr && store.size() > 1) {
    build_hnsw_graph(db, field, settings.m, settings.ef_construction, metric);
    return;
  }
  if (graph == nullptr) {
    DatabaseParts::note_graph_replaced(db, field);
    graph = &vectors.put_hnsw(field, std::make_unique<HnswGraph>(HnswGraph::with_m(settings.m)), settings, metric);
  }
  graph->insert(metric, id, store, settings.ef_construction);
}

// The changes a log replay makes in place to a graph that held `nodes` nodes before one bulk build
// of it after the replay costs less. A replayed insert costs about what a bulk build spends on five
// vectors per CPU the build runs on (100k vectors of 16 dimensions on two CPUs: about 1 ms an
// insert, 0.1 ms a vector of the build), so an eighth of the nodes per CPU keeps what the in-place
// changes cost below the build's own cost.
std::uint64_t replay_change_budget(std::uint64_t nodes) {
  const std::uint64_t cpus = nodes < kParallelBuildMin ? 1 : caller_cpu_count();
  return nodes / (8 * cpus);
}

// Whether a change to the field's graph (an insert or a removal) is made now: always for a live
// write. A log replay changes the graph in place as the live writes did, until its changes exceed
// the budget of the graph's size when the replay first changed it; from there on the field's upkeep
// stops and its graph is built once after the replay (finish_replayed_graphs). A graph that was
// empty or missing is so built from the replayed vectors at once.
bool change_in_place(Database& db, const std::string& field) {
  if (!db.write_modes().replaying()) return true;
  VectorSet& vectors = DatabaseParts::vectors(db);
  ReplayedGraph& replayed = vectors.replayed_graph(field);
  if (replayed.left_for_build) return false;
  if (replayed.changes == 0) {
    const HnswGraph* graph = vectors.hnsw(field);
    replayed.budget = replay_change_budget(graph == nullptr ? 0 : graph->size());
  }
  if (replayed.changes == replayed.budget) {
    replayed.left_for_build = true;
    return false;
  }
  ++replayed.changes;
  return true;
}

// Puts the store back as it was before the put that returned `replaced`. A file store that cannot
// cut the record off its file leaves it for a reopen to read: the handle then takes no change.
// Returns whether the store is as it was.
bool take_back_vector(Database& db, VectorStore& store, NodeId id, VectorStore::Replaced replaced) {
  try {
    store.take_back(id, std::move(replaced));
    return true;
  } catch (const IoError&) {
    db.mark_log_failed();
    return false;
  }
}

// The HNSW upkeep of a vector put: the node joins a declared field's graph (see change_in_place for
// a replay). When memory runs out the store takes the vector back; `kept`, when given, is set when
// it could not.
void vector_written(Database& db, const std::string& field, NodeId id, VectorStore& store,
                    VectorStore::Replaced& replaced, bool* kept) {
  if (!declared_vector_index(db, field)) return;
  if (!change_in_place(db, field)) {
    DatabaseParts::vectors(db).replayed_graph(field).inserts_left.push_back(id);
    return;
  }
  try {
    insert_into_graph(db, field, id, store);
  } catch (const std::bad_alloc&) {
    const bool taken_back = take_back_vector(db, store, id, std::move(replaced));
    if (kept != nullptr) *kept = !taken_back;
    throw;
  }
}

// The field's graph built again from the nodes it still holds, in their table order, then the
// nodes of `more` it lacks, of each those the store has a vector for.
void rebuild_graph(Database& db, const std::string& field, HnswGraph& graph, std::span<const NodeId> more = {}) {
  VectorStore* store = DatabaseParts::vectors(db).vector_store(field);
  if (store == nullptr) return;
  store->remap();
  std::vector<NodeId> ids;
  std::vector<std::span<const float>> rows;
  auto add = [&](NodeId id) {
    if (auto row = store->lend(id)) {
      ids.push_back(id);
      rows.push_back(*row);
    }
  };
  for (NodeId id : graph.ids()) add(id);
  for (NodeId id : more) {
    if (!graph.contains(id)) add(id);
  }
  const HnswSettings settings = db.vectors().hnsw_settings(field);
  graph = hnsw_build_bulk(db.vectors().metric(field), rows, ids, settings.m, settings.ef_construction);
}

}  // namespace

VectorStore& Database::ensure_vector_store(std::string_view field) {
  if (VectorStore* held = vectors_.vector_store(field)) return *held;
  std::unique_ptr<VectorStore> store;
  if (dir_.empty()) {
    store = std::make_unique<VectorStore>();
  } else if (read_only()) {
    // The files belong to whichever process writes the directory: an existing file is read in
    // place, a missing one means no vectors yet.
    try {
      store = std::make_unique<VectorStore>(VectorStore::open(dir_.string(), field, false));
    } catch (const IoError&) {
      store = std::make_unique<VectorStore>();
    }
  } else {
    store = std::make_unique<VectorStore>(VectorStore::open(dir_.string(), field, true));
  }
  return vectors_.add_vector_store(std::string(field), std::move(store));
}

namespace {

// Database::check_vector_put with the field's store, when it has one, found.
void check_put_into(const Database& db, const VectorStore* store, std::string_view field, std::size_t length,
                    std::size_t held) {
  check_vector_length(length);
  check_vector_field_name(field);
  db.require_writable("vectors");
  if (store != nullptr) store->check_put(length);
  // One length per field in every mode: a file-backed store checks its dimension above, a memory
  // one is held to the length of its vectors here.
  if (held != 0 && length != held) throw vector_length_mismatch(length, held);
}

}  // namespace

void Database::check_vector_put(std::string_view field, std::size_t length, std::size_t held) const {
  check_put_into(*this, vectors_.vector_store(field), field, length, held);
}

std::size_t Database::held_vector_length(std::string_view field) const {
  const VectorStore* store = vectors_.vector_store(field);
  return store != nullptr ? store->held_length() : 0;
}

void Database::put_vector(std::string_view slug, std::string_view field, std::vector<float> data) {
  VectorStore* found = vectors_.vector_store(field);
  check_put_into(*this, found, field, data.size(), found != nullptr ? found->held_length() : 0);
  VectorStore& store = found != nullptr ? *found : ensure_vector_store(field);
  if (found == nullptr) store.check_put(data.size());  // a store opened just now knows its file's dimension

  WalEntry entry(wal::PutVector{std::string(slug), std::string(field), std::move(data)});
  const std::uint64_t log_before = log_.size();
  wal_append(entry);
  bool kept = false;
  try {
    apply_put_vector(store, slug, field, std::move(std::get<wal::PutVector>(entry.value).data), &kept);
  } catch (const std::bad_alloc&) {
    // Not stored: a reopen must not read it either. Left in its file: the log keeps the put.
    log_.settle_failed_change(kept, log_before);
    throw;
  } catch (const InternalAbort&) {
    // The vector file refused the record the log now holds: memory reads on as before the call, and
    // a reopen carries the put out, so the handle takes no further change.
    log_.mark_failed();
    throw;
  }
}

void Database::apply_put_vector(VectorStore& store, std::string_view slug, std::string_view field,
                                std::vector<float> data, bool* kept) {
  const NodeId id = seahash(slug);
  const std::string name(field);
  if (journal_) note_vector_change(store, slug, field);
  VectorStore::Replaced replaced = store.replace(id, std::move(data));
  vector_written(*this, name, id, store, replaced, kept);
  vectors_.compact_indexes().erase(name);
}

void Database::set_ef_search(std::optional<std::uint64_t> ef) { vectors_.set_ef_search(ef); }

void Database::set_hnsw_settings(std::string field, HnswSettings settings, Metric metric) {
  if (journal_) note_hnsw_change(field, false);
  vectors_.set_hnsw_settings(std::move(field), settings, metric);
}

void Database::drop_hnsw(std::string_view field) {
  if (journal_) note_hnsw_change(field, true);
  vectors_.drop_hnsw(field);
}

VectorStore& Database::memory_vector_store(std::string_view field) { return vectors_.memory_store(field); }

std::optional<std::vector<float>> Database::get_vector(std::string_view slug, std::string_view field) const {
  const VectorStore* store = vectors_.vector_store(field);
  if (store == nullptr) return std::nullopt;
  return store->get(seahash(slug));
}

bool build_hnsw_graph(Database& db, const std::string& field, std::uint64_t m, std::uint64_t ef_construction,
                      Metric metric) {
  VectorStore* store = DatabaseParts::vectors(db).vector_store(field);
  if (store == nullptr) return false;
  VectorStore& vectors = *store;
  vectors.remap();
  std::vector<NodeId> ids;
  ids.reserve(vectors.size());
  std::vector<std::span<const float>> rows;
  rows.reserve(vectors.size());
  vectors.for_each([&](NodeId id, std::span<const float> row) {
    ids.push_back(id);
    rows.push_back(row);
  });
  auto graph = std::make_unique<HnswGraph>(hnsw_build_bulk(metric, rows, ids, m, ef_construction));
  DatabaseParts::note_graph_replaced(db, field);
  VectorSet& set = DatabaseParts::vectors(db);
  set.put_hnsw(field, std::move(graph), HnswSettings{m, ef_construction}, metric);
  // The graph holds every vector now: a replay's later inserts start a budget of their own.
  set.forget_replayed_graph(field);
  return true;
}

void finish_replayed_graphs(Database& db) {
  VectorSet& vectors = DatabaseParts::vectors(db);
  for (const auto& [field, replayed] : vectors.take_replayed_graphs()) {
    HnswGraph* graph = vectors.hnsw(field);
    if (replayed.left_for_build && graph != nullptr) rebuild_graph(db, field, *graph, replayed.inserts_left);
  }
  std::vector<std::string> out_of_step;
  vectors.for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    const HnswGraph* graph = vectors.hnsw(field);
    const bool differs = graph == nullptr ? store.size() > 0 : graph->size() != store.size();
    if (differs && declared_vector_index(db, field)) out_of_step.push_back(field);
  });
  for (const std::string& field : out_of_step) {
    const HnswSettings settings = vectors.hnsw_settings(field);
    build_hnsw_graph(db, field, settings.m, settings.ef_construction, vectors.metric(field));
  }
}

namespace {

void drop_stored_vector(VectorSet& vectors, const std::string& field, VectorStore& store, NodeId id) {
  // A compact index stays while its field's vectors do.
  if (store.erase(id)) vectors.compact_indexes().erase(field);
}

void drop_graph_node(Database& db, const std::string& field, HnswGraph& graph, NodeId id) {
  if (graph.contains(id) && !change_in_place(db, field)) return;
  VectorSet& vectors = DatabaseParts::vectors(db);
  const VectorStore* store = vectors.vector_store(field);
  if (store == nullptr) {
    graph.remove_node(id);
    return;
  }
  graph.remove_node(vectors.metric(field), id, *store);
  if (graph.mostly_removed()) rebuild_graph(db, field, graph);
}

}  // namespace

void remove_node_vectors(Database& db, NodeId id) {
  VectorSet& vectors = DatabaseParts::vectors(db);
  vectors.for_each_vector_store(
      [&](const std::string& field, VectorStore& store) { drop_stored_vector(vectors, field, store, id); });
  vectors.for_each_hnsw([&](const std::string& field, HnswGraph& graph) { drop_graph_node(db, field, graph, id); });
}

void DatabaseLoader::restore_vector(Database& db, std::string_view slug, std::string_view field,
                                    std::optional<std::vector<float>> data) {
  if (data) {
    db.apply_put_vector(db.ensure_vector_store(field), slug, field, std::move(*data));
    return;
  }
  const std::string name(field);
  const NodeId id = seahash(slug);
  if (VectorStore* store = db.vectors_.vector_store(name)) drop_stored_vector(db.vectors_, name, *store, id);
  if (HnswGraph* graph = db.vectors_.hnsw(name)) drop_graph_node(db, name, *graph, id);
}

void DatabaseLoader::restore_hnsw(Database& db, std::string_view field,
                                  std::optional<std::pair<HnswSettings, Metric>> settings, bool graph_noted,
                                  std::unique_ptr<HnswGraph> graph) {
  db.vectors_.restore_hnsw_settings(field, settings);
  if (graph_noted) db.vectors_.restore_hnsw(field, std::move(graph));
}

VectorMemory vector_memory(const Database& db) {
  VectorMemory memory;
  db.vectors().for_each_vector_store(
      [&](const std::string&, const VectorStore& store) { memory.vector_stores += store.memory_bytes(); });
  db.vectors().for_each_hnsw(
      [&](const std::string&, const HnswGraph& graph) { memory.hnsw_graphs += graph.memory_bytes(); });
  return memory;
}

}  // namespace varnoke
