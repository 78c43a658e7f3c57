// Writable access to the parts of a Database for core's own code outside Database's member
// functions (index upkeep and builds, edge mutations, topology lookups, vector upkeep, log units,
// write scopes), which keeps their invariants together. Only src/core includes it; other layers read
// the parts through Database's const accessors and change them through its named operations.
#pragma once

#include "core/database.h"

namespace varnoke {

struct DatabaseParts {
  static NodeModel& nodes(Database& db) { return db.nodes_; }
  static PayloadStore& payload_store(Database& db) { return db.payload_store_; }
  static PagedTopology& topology(Database& db) { return db.topology_; }
  static EdgeStore& edge_store(Database& db) { return db.edge_store_; }
  static LogState& log(Database& db) { return db.log_; }
  static VectorSet& vectors(Database& db) { return db.vectors_; }
  static IndexSet& indexes(Database& db) { return db.indexes_; }
  static WriteModes& write_modes(Database& db) { return db.write_modes_; }
  static NumberColumns& number_columns(Database& db) { return db.number_columns_; }
  static TextColumns& text_columns(Database& db) { return db.text_columns_; }
  static CollectionSizes& collection_sizes(Database& db) { return db.collection_sizes_; }
  // Called before core's upkeep gives a field a new graph (VectorSet::put_hnsw): a memory COMMIT's
  // journal takes the one it replaces.
  static void note_graph_replaced(Database& db, std::string_view field) {
    if (db.journal_) db.note_hnsw_change(field, true);
  }
  // A node's change about to be made by core's own code, for the open transaction journal.
  static void note_node_change(Database& db, NodeId id, std::string_view slug, std::optional<PayloadLocation> at,
                               std::string_view collection) {
    db.note_node_change(id, slug, at, collection);
  }
};

}  // namespace varnoke
