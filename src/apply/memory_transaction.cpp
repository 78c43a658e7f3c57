#include "apply/memory_transaction.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "apply/index_declarations.h"
#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "core/txn_journal.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

// The node's text as it was, stored again; a node that was not held is removed. A slug may hold
// vectors without a document: they were there before the node, so they stay when it goes.
void put_back_node(Database& db, const TxnJournal::NodeBefore& before) {
  if (!before.payload) {
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
    const NodeId id = seahash(before.slug);
    db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
      if (std::optional<std::vector<float>> data = store.get(id)) vectors.emplace_back(field, std::move(*data));
    });
    db.apply_remove(before.slug);
    for (auto& [field, data] : vectors) DatabaseLoader::restore_vector(db, before.slug, field, std::move(data));
    return;
  }
  std::string scratch;
  const std::optional<std::string_view> text =
      db.payload_store().json_text(before.payload->offset, before.payload->length, scratch);
  // A memory database holds every payload it stored.
  if (!text) throw InternalAbort("a failed COMMIT cannot read back a payload it replaced");
  db.apply_put(before.slug, *text);
}

// The ordered indexes of `collection` back to the fields of `held`: each one held since goes, each one
// missing is built from the nodes as they are at this point of the play back.
void restore_ordered_indexes(Database& db, const std::string& collection, const std::vector<std::string>& held) {
  const std::uint64_t hash = seahash(collection);
  std::vector<std::string> now;
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
    if (key.first == hash) now.push_back(key.second);
  });
  for (const std::string& field : now) {
    if (std::find(held.begin(), held.end(), field) == held.end()) drop_btree_index(db, collection, field);
  }
  for (const std::string& field : held) {
    if (std::find(now.begin(), now.end(), field) == now.end()) rebuild_btree_index(db, collection, field);
  }
}

// The journal's changes undone latest first, each through the apply function of its kind, then the
// member lists' order and the edge store put back.
void take_back(Database& db, TxnJournal& journal) {
  std::vector<TxnJournal::Change>& changes = journal.changes();
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    std::visit(
        [&](auto& before) {
          using T = std::decay_t<decltype(before)>;
          if constexpr (std::is_same_v<T, TxnJournal::NodeBefore>) {
            put_back_node(db, before);
          } else if constexpr (std::is_same_v<T, TxnJournal::VectorBefore>) {
            DatabaseLoader::restore_vector(db, before.slug, before.field, before.data);
          } else if constexpr (std::is_same_v<T, TxnJournal::HnswBefore>) {
            DatabaseLoader::restore_hnsw(db, before.field, before.settings, before.graph_noted,
                                         std::move(before.graph));
          } else {
            restore_declarations(db, before.collection, before.schema);
            restore_ordered_indexes(db, before.collection, before.ordered);
          }
        },
        *change);
  }
  DatabaseLoader::restore_member_places(db, journal);
  db.finish_edge_savepoint(true);
}

}  // namespace

void run_memory_transaction(Database& db, absl::FunctionRef<void()> statements) {
  if (!db.dir().empty()) {
    statements();
    return;
  }
  db.open_journal();
  try {
    statements();
  } catch (...) {
    const std::unique_ptr<TxnJournal> journal = db.close_journal();
    take_back(db, *journal);
    throw;
  }
  db.close_journal();
  db.finish_edge_savepoint(false);
}

}  // namespace varnoke
