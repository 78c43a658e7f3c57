#include "core/index_maintenance.h"

#include <optional>
#include <string>
#include <utility>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/index_build.h"
#include "core/put_document.h"
#include "schema/btree.h"

namespace varnoke {

namespace {

// Takes `id` out of every ordered index of `collection`, under the key its stored payload gives.
void unindex_payload(Database& db, NodeId id, std::string_view collection, std::uint64_t offset, std::uint32_t length) {
  const std::uint64_t h = seahash(collection);
  std::optional<json::Value> payload;
  db.indexes.for_each_btree([&](const CollectionField& key, BtreeIndex& index) {
    if (key.first != h) return;
    if (!payload) {
      payload = db.payload_store.read_json_value(offset, length);
      if (!payload) payload = json::Value(json::Object());
    }
    if (const auto k = node_scalar_key(*payload, key.second)) btree_index_remove_id(index, *k, id);
  });
}

}  // namespace

void btree_node_written(Database& db, NodeId id, PutDocument& doc, const NodeRef& node, const PreviousVersion* previous) {
  if (!db.indexes.has_btrees()) return;
  if (previous != nullptr) {
    unindex_payload(db, id, previous->collection, previous->payload_offset, previous->payload_len);
  }
  // An empty record collection is either none or the name "": only the payload tells which.
  std::string_view collection = node.collection;
  std::optional<std::string> named;
  if (collection.empty()) {
    named = doc.collection();
    if (!named) return;
    collection = *named;
  }
  const std::uint64_t h = seahash(collection);
  db.indexes.for_each_btree([&](const CollectionField& key, BtreeIndex& index) {
    if (key.first != h) return;
    const auto k = node_scalar_key(doc.value(), key.second);
    if (!k) return;
    if (previous != nullptr) {
      btree_index_add_id(index, *k, id);
    } else {
      btree_index_append_id(index, *k, id);
    }
  });
}

void btree_node_removed(Database& db, NodeId id, const NodeData& removed) {
  if (!db.indexes.has_btrees()) return;
  unindex_payload(db, id, removed.collection, removed.payload_offset, removed.payload_len);
}

void rebuild_pending_indexes(Database& db) {
  const PendingIndexWork work = db.indexes.take_pending();
  for (const std::string& field : work.bm25) rebuild_bm25_index(db, field);
  for (const std::string& field : work.gin) rebuild_gin_index(db, field);
  for (const std::string& collection : work.search) rebuild_collection_search_indexes(db, collection);
}

}  // namespace varnoke
