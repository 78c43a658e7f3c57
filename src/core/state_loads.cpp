// The loads of the database state (DatabaseLoader): what persist's open, restore, topology load and
// compaction set the node model, the payload store, the served topology files, the edge store, the
// indexes, the vectors and the log from.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/database_loader.h"
#include "core/text_checks.h"
#include "schema/btree.h"
#include "storage/field_index_file.h"
#include "storage/gin_store.h"
#include "storage/packed.h"
#include "storage/topology.h"
#include "storage/vector_file.h"
#include "storage/wal.h"
#include "text/bm25.h"
#include "vector/hnsw.h"

namespace varnoke {

// Serving other files changes which nodes the database has, so the cached key census and
// collection sizes are dropped after the switch. The node loads and clear_nodes below do the same.
void DatabaseLoader::serve_topology_files(Database& db, TopologyFiles files) {
  db.topology_.serve(std::move(files));
  db.key_census_.forget_all();
  db.collection_sizes_.forget_all();
}

// Replaces the store as a whole, with its field table, text checks and opened end. Call the
// setters below after this one, or what they set goes with the old store.
void DatabaseLoader::set_payload_store(Database& db, PayloadStore store) { db.payload_store_ = std::move(store); }

// The table is shared, not copied. A reference taken earlier from payload_field_table dangles if
// the store was the old table's last owner.
void DatabaseLoader::set_payload_field_table(Database& db, std::shared_ptr<FieldTable> table) {
  db.payload_store_.field_table = std::move(table);
}

void DatabaseLoader::set_payload_text_checks(Database& db, std::unique_ptr<TextChecks> checks) {
  db.payload_store_.set_text_checks(std::move(checks));
}

void DatabaseLoader::set_payload_opened_end(Database& db, std::uint64_t end) {
  db.payload_store_.opened_file_end = end;
}

FieldTable& DatabaseLoader::payload_field_table(Database& db) {
  // Makes an empty table on first need, so the caller always gets one to fill. The reference holds
  // as long as the table has an owner.
  if (!db.payload_store_.field_table) db.payload_store_.field_table = std::make_shared<FieldTable>();
  return *db.payload_store_.field_table;
}

// Only makes room: no node is added, so the caches need not be dropped.
void DatabaseLoader::reserve_nodes(Database& db, std::size_t count) { db.nodes_.reserve(count); }

// Drops both caches on every call; for many nodes load_nodes does it once per batch.
void DatabaseLoader::load_node(Database& db, NodeId id, const NodeData& node) {
  db.nodes_.load(id, node);
  db.key_census_.forget_all();
  db.collection_sizes_.forget_all();
}

// The two callbacks are non-owning references, so the callables behind them must live until this
// returns and must not be kept past it.
void DatabaseLoader::load_nodes(Database& db, std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                                absl::FunctionRef<NodeModel::LoadedNode(std::size_t)> node_at) {
  db.nodes_.load_many(count, id_at, node_at);
  db.key_census_.forget_all();
  db.collection_sizes_.forget_all();
}

// Clears the nodes and what was counted from them; the edge store, payload store, indexes and
// vectors are not touched.
void DatabaseLoader::clear_nodes(Database& db) {
  db.nodes_.clear();
  db.key_census_.forget_all();
  db.collection_sizes_.forget_all();
}

// Edges, metas and type names loaded before this call are lost with the old store, so it has to
// precede the edge loads below.
void DatabaseLoader::set_edge_store(Database& db, EdgeStore store) { db.edge_store_ = std::move(store); }

void DatabaseLoader::remap_edge_meta(Database& db) { db.edge_store_.meta_store().remap(); }

// The returned reference is what load_edge takes as `meta`, so an edge's meta is loaded before the
// edge itself.
MetaRef DatabaseLoader::load_edge_meta(Database& db, NodeId source, std::uint64_t type_id, std::string_view type_name,
                                       json::Value meta) {
  return db.edge_store_.load_meta(source, type_id, type_name, std::move(meta));
}

void DatabaseLoader::load_edge_type_name(Database& db, std::uint64_t type_id, std::string_view type_name) {
  db.edge_store_.load_type_name(type_id, type_name);
}

// The store's result is passed on as it is, here and for the incoming lists, so the caller has to
// act on false.
bool DatabaseLoader::load_outgoing_edge_lists(Database& db, EdgeStore::ListBlock& block,
                                              std::span<const EdgeStore::LoadedList> lists) {
  return db.edge_store_.load_outgoing_lists(block, lists);
}

bool DatabaseLoader::load_incoming_edge_lists(Database& db, EdgeStore::ListBlock& block,
                                              std::span<const EdgeStore::LoadedList> lists) {
  return db.edge_store_.load_incoming_lists(block, lists);
}

void DatabaseLoader::drop_loaded_edge_lists(Database& db) { db.edge_store_.drop_loaded_lists(); }

// Takes a meta that is already in the store, unlike the restored edges below, which go through the
// store's ordinary inserts and bring their meta as a value.
void DatabaseLoader::load_edge(Database& db, NodeId source, NodeId target, std::uint64_t type_id,
                               std::string_view type_name, MetaRef meta) {
  db.edge_store_.load_edge(source, target, type_id, type_name, meta);
}

void DatabaseLoader::load_restored_edge(Database& db, NodeId source, NodeId target, std::uint64_t type_id,
                                        std::string_view type_name) {
  db.edge_store_.insert_edge(source, target, type_id, type_name);
}

void DatabaseLoader::load_restored_edge(Database& db, NodeId source, NodeId target, std::uint64_t type_id,
                                        std::string_view type_name, json::Value meta) {
  // The meta is moved into the store together with its edge, so no separate load_edge_meta call is
  // needed.
  db.edge_store_.insert_edge_with_meta(source, target, type_id, type_name, std::move(meta),
                                       EdgeStore::KeyedLink::Append);
}

// The store asks contains_node while this runs, so the nodes must be loaded or served first. A
// node that arrives later is not reflected in the count.
void DatabaseLoader::recount_loose_ends(Database& db) {
  db.edge_store_.recount_loose_ends([&](NodeId id) { return db.contains_node(id); });
}

// Also hands the store the given lists; the same rule on nodes applies, and the memory behind both
// spans must last through the call.
void DatabaseLoader::recount_loose_ends(Database& db, std::span<const EdgeStore::LoadedList> outgoing,
                                        std::span<const EdgeStore::LoadedList> incoming) {
  db.edge_store_.recount_loose_ends(outgoing, incoming, [&](NodeId id) { return db.contains_node(id); });
}

// The caller owns whatever index comes back; ignoring the result destroys it.
std::unique_ptr<BtreeIndex> DatabaseLoader::put_btree(Database& db, CollectionField key,
                                                      std::unique_ptr<BtreeIndex> index) {
  return db.indexes_.put_btree(std::move(key), std::move(index));
}

void DatabaseLoader::put_field_index_file(Database& db, CollectionField key, std::unique_ptr<FieldIndexFile> file) {
  db.indexes_.put_field_index_file(std::move(key), std::move(file));
}

void DatabaseLoader::trust_field_index_file(Database& db, const CollectionField& key, std::uint64_t length,
                                            std::uint32_t crc32) {
  db.indexes_.trust_field_index_file(key, length, crc32);
}

void DatabaseLoader::drop_field_index_files(Database& db) { db.indexes_.drop_field_index_files(); }

void DatabaseLoader::serve_btrees_from_files(Database& db) { db.indexes_.serve_btrees_from_files(); }

void DatabaseLoader::put_gin(Database& db, std::string field, std::unique_ptr<GinStore> store) {
  db.indexes_.put_gin(std::move(field), std::move(store));
}

// Installs into the BM25 holder the indexes already have, rather than replacing the holder.
void DatabaseLoader::load_bm25(Database& db, Bm25Index index) { db.indexes_.bm25().install(std::move(index)); }

// Ownership passes to the database, and the returned reference lets the caller go on working with
// the store.
VectorStore& DatabaseLoader::load_vector_store(Database& db, std::string field, std::unique_ptr<VectorStore> store) {
  return db.vectors_.add_vector_store(std::move(field), std::move(store));
}

// Goes to the field's in-memory store, whose buffer is handed over by move.
void DatabaseLoader::load_vector(Database& db, std::string_view field, NodeId id, std::vector<float> data) {
  db.vectors_.memory_store(field).put(id, std::move(data));
}

void DatabaseLoader::load_hnsw(Database& db, std::string field, std::unique_ptr<HnswGraph> graph, HnswSettings settings,
                               Metric metric) {
  db.vectors_.put_hnsw(std::move(field), std::move(graph), settings, metric);
}

bool DatabaseLoader::load_compact_indexes(Database& db, const std::string& path) {
  return db.vectors_.compact_indexes().load(path);
}

// `bytes` is only a view; `keep` travels with it so that the memory behind it can be held for as
// long as the indexes need it.
bool DatabaseLoader::load_compact_indexes(Database& db, std::shared_ptr<const void> keep, std::string_view bytes) {
  return db.vectors_.compact_indexes().load_bytes(std::move(keep), bytes);
}

void DatabaseLoader::replace_vector_store(Database& db, std::string_view field, VectorStore store) {
  // Assigns into the store object already held, so pointers to that object stay valid. A field
  // without a store is left without one and the passed store is dropped; load_vector_store is the
  // call that adds one.
  if (VectorStore* held = db.vectors_.vector_store(field)) *held = std::move(store);
}

void DatabaseLoader::attach_log(Database& db, std::unique_ptr<WalWriter> writer) { db.log_.attach(std::move(writer)); }

// Sets all five options on every call, so `options` must be filled completely: a field left at its
// default overwrites the earlier setting.
void DatabaseLoader::set_log_options(Database& db, const LogOptions& options) {
  db.log_.set_auto_compact_mode(options.auto_compact_mode);
  db.log_.set_no_sync(options.no_sync);
  db.log_.set_wal_size_limit(options.wal_size_limit);
  db.log_.set_paged_node_limit(options.paged_node_limit);
  db.log_.set_compact_on_close(options.compact_on_close);
}

void DatabaseLoader::refuse_log_appends(Database& db, std::string message) {
  db.log_.refuse_appends(std::move(message));
}

}  // namespace varnoke
