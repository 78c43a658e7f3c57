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
  for (auto& [key, index] : db.indexes.btree_indexes) {
    if (key.first != h) continue;
    if (!payload) {
      payload = db.payload_store.read_json_value(offset, length);
      if (!payload) payload = json::Value(json::Object());
    }
    if (const auto k = node_scalar_key(*payload, key.second)) btree_index_remove_id(*index, *k, id);
  }
}

}  // namespace

void btree_node_written(Database& db, NodeId id, PutDocument& doc, const NodeRef& node, const PreviousVersion* previous) {
  if (db.indexes.btree_indexes.empty()) return;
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
  for (auto& [key, index] : db.indexes.btree_indexes) {
    if (key.first != h) continue;
    const auto k = node_scalar_key(doc.value(), key.second);
    if (!k) continue;
    if (previous != nullptr) {
      btree_index_add_id(*index, *k, id);
    } else {
      btree_index_append_id(*index, *k, id);
    }
  }
}

void btree_node_removed(Database& db, NodeId id, const NodeData& removed) {
  if (db.indexes.btree_indexes.empty()) return;
  unindex_payload(db, id, removed.collection, removed.payload_offset, removed.payload_len);
}

void rebuild_pending_indexes(Database& db) {
  for (const std::string& field : std::exchange(db.indexes.pending_bm25, {})) rebuild_bm25_index(db, field);
  for (const std::string& field : std::exchange(db.indexes.pending_gin, {})) rebuild_gin_index(db, field);
  for (const std::string& collection : std::exchange(db.indexes.pending_search, {})) {
    rebuild_collection_search_indexes(db, collection);
  }
}

}  // namespace varnoke
