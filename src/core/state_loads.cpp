// The loads of the database state: what persist's open, restore, topology load and compaction set
// the node model, the payload store, the served topology files, the edge store, the indexes and the
// vectors from.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/database.h"
#include "core/text_checks.h"
#include "schema/btree.h"
#include "storage/field_index_file.h"
#include "storage/gin_file.h"
#include "storage/packed.h"
#include "storage/topology.h"
#include "storage/vector_file.h"
#include "text/bm25.h"
#include "vector/hnsw.h"

namespace varnoke {

void Database::serve_topology_files(TopologyFiles files) {
  topology_.serve(std::move(files));
  key_census_.forget_all();
  collection_sizes_.forget_all();
}

void Database::set_payload_store(PayloadStore store) { payload_store_ = std::move(store); }

void Database::set_payload_field_table(std::shared_ptr<FieldTable> table) {
  payload_store_.field_table = std::move(table);
}

void Database::set_payload_text_checks(std::unique_ptr<TextChecks> checks) {
  payload_store_.set_text_checks(std::move(checks));
}

void Database::set_payload_opened_end(std::uint64_t end) { payload_store_.opened_file_end = end; }

FieldTable& Database::payload_field_table() {
  if (!payload_store_.field_table) payload_store_.field_table = std::make_shared<FieldTable>();
  return *payload_store_.field_table;
}

void Database::reserve_nodes(std::size_t count) { nodes_.reserve(count); }

void Database::load_node(NodeId id, const NodeData& node) {
  nodes_.load(id, node);
  key_census_.forget_all();
  collection_sizes_.forget_all();
}

void Database::load_nodes(std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                          absl::FunctionRef<NodeModel::LoadedNode(std::size_t)> node_at) {
  nodes_.load_many(count, id_at, node_at);
  key_census_.forget_all();
  collection_sizes_.forget_all();
}

void Database::clear_nodes() {
  nodes_.clear();
  key_census_.forget_all();
  collection_sizes_.forget_all();
}

void Database::set_edge_store(EdgeStore store) { edge_store_ = std::move(store); }

void Database::remap_edge_meta() { edge_store_.meta_store().remap(); }

MetaRef Database::load_edge_meta(NodeId source, std::uint64_t type_id, std::string_view type_name, json::Value meta) {
  return edge_store_.load_meta(source, type_id, type_name, std::move(meta));
}

void Database::load_edge_type_name(std::uint64_t type_id, std::string_view type_name) {
  edge_store_.load_type_name(type_id, type_name);
}

bool Database::load_outgoing_edge_lists(EdgeStore::ListBlock& block, std::span<const EdgeStore::LoadedList> lists) {
  return edge_store_.load_outgoing_lists(block, lists);
}

bool Database::load_incoming_edge_lists(EdgeStore::ListBlock& block, std::span<const EdgeStore::LoadedList> lists) {
  return edge_store_.load_incoming_lists(block, lists);
}

void Database::drop_loaded_edge_lists() { edge_store_.drop_loaded_lists(); }

void Database::load_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name,
                         MetaRef meta) {
  edge_store_.load_edge(source, target, type_id, type_name, meta);
}

void Database::load_restored_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name) {
  edge_store_.insert_edge(source, target, type_id, type_name);
}

void Database::load_restored_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name,
                                  json::Value meta) {
  edge_store_.insert_edge_with_meta(source, target, type_id, type_name, std::move(meta), EdgeStore::KeyedLink::Append);
}

std::unique_ptr<BtreeIndex> Database::put_btree(CollectionField key, std::unique_ptr<BtreeIndex> index) {
  return indexes_.put_btree(std::move(key), std::move(index));
}

void Database::put_field_index_file(CollectionField key, std::unique_ptr<FieldIndexFile> file) {
  indexes_.put_field_index_file(std::move(key), std::move(file));
}

void Database::trust_field_index_file(const CollectionField& key, std::uint64_t length, std::uint32_t crc32) {
  indexes_.trust_field_index_file(key, length, crc32);
}

void Database::drop_field_index_files() { indexes_.drop_field_index_files(); }

void Database::serve_btrees_from_files() { indexes_.serve_btrees_from_files(); }

void Database::put_gin(std::string field, std::unique_ptr<GinStore> store) {
  indexes_.put_gin(std::move(field), std::move(store));
}

void Database::load_bm25(Bm25Index index) { indexes_.bm25().install(std::move(index)); }

VectorStore& Database::load_vector_store(std::string field, std::unique_ptr<VectorStore> store) {
  return vectors_.add_vector_store(std::move(field), std::move(store));
}

void Database::load_vector(std::string_view field, NodeId id, std::vector<float> data) {
  vectors_.memory_store(field).put(id, std::move(data));
}

void Database::load_hnsw(std::string field, std::unique_ptr<HnswGraph> graph, HnswSettings settings, Metric metric) {
  vectors_.put_hnsw(std::move(field), std::move(graph), settings, metric);
}

bool Database::load_compact_indexes(const std::string& path) { return vectors_.compact_indexes().load(path); }

bool Database::load_compact_indexes(std::shared_ptr<const void> keep, std::string_view bytes) {
  return vectors_.compact_indexes().load_bytes(std::move(keep), bytes);
}

void Database::replace_vector_store(std::string_view field, VectorStore store) {
  if (VectorStore* held = vectors_.vector_store(field)) *held = std::move(store);
}

}  // namespace varnoke
