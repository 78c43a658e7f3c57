// The changes of a Database's state that no log entry stands for: what persist's open, restore,
// topology load and compaction set the state from, and what the take-back of a failed memory
// transaction (apply/) puts back. Nothing is logged, and no index follows a load: its caller
// restores or rebuilds them. Only core, persist and apply include this header (scripts/check_layers):
// every other layer changes a database through its logged operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "core/database.h"

namespace varnoke {

struct DatabaseLoader {
  // ---- Stores and nodes (core/state_loads.cpp) ----------------------------------------------
  // The topology files a paged database serves from now on, with nothing removed from them yet.
  static void serve_topology_files(Database& db, TopologyFiles files);
  static void set_payload_store(Database& db, PayloadStore store);
  static void set_payload_field_table(Database& db, std::shared_ptr<FieldTable> table);
  // The checksums compaction recorded of the texts it stored in payloads.bin (PayloadStore).
  static void set_payload_text_checks(Database& db, std::unique_ptr<TextChecks> checks);
  // See PayloadStore::opened_file_end.
  static void set_payload_opened_end(Database& db, std::uint64_t end);
  // The field table packed payloads are coded with, created empty when none is held.
  static FieldTable& payload_field_table(Database& db);
  static void reserve_nodes(Database& db, std::size_t count);
  // Sets a node's record as loaded (NodeModel::load); drop_query_columns first when it may replace one.
  static void load_node(Database& db, NodeId id, const NodeData& node);
  // Loads many records at once (NodeModel::load_many).
  static void load_nodes(Database& db, std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                         absl::FunctionRef<NodeModel::LoadedNode(std::size_t)> node_at);
  static void clear_nodes(Database& db);
  // Points each in-memory node at its payload's place in a rewritten payloads.bin.
  template <class Relocate>
  static void relocate_payloads(Database& db, Relocate&& relocate) {
    db.nodes_.relocate_payloads(std::forward<Relocate>(relocate));
  }
  // Drops the number and text columns and the collection sums (Database::drop_query_columns), for a
  // load that sets nodes in place or moves payloads.
  static void drop_query_columns(Database& db) { db.drop_query_columns(); }

  // ---- Edges (core/state_loads.cpp) ---------------------------------------------------------
  static void set_edge_store(Database& db, EdgeStore store);
  // Maps the edge metadata file's contents written since it was opened.
  static void remap_edge_meta(Database& db);
  // The edge store's loads (EdgeStore::load_meta, load_type_name, load_outgoing_lists,
  // load_incoming_lists, drop_loaded_lists, load_edge) and a restored edge stored as a load stores
  // it (insert_edge, insert_edge_with_meta with KeyedLink::Append).
  static MetaRef load_edge_meta(Database& db, NodeId source, std::uint64_t type_id, std::string_view type_name,
                                json::Value meta);
  static void load_edge_type_name(Database& db, std::uint64_t type_id, std::string_view type_name);
  static bool load_outgoing_edge_lists(Database& db, EdgeStore::ListBlock& block,
                                       std::span<const EdgeStore::LoadedList> lists);
  static bool load_incoming_edge_lists(Database& db, EdgeStore::ListBlock& block,
                                       std::span<const EdgeStore::LoadedList> lists);
  static void drop_loaded_edge_lists(Database& db);
  static void load_edge(Database& db, NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name,
                        MetaRef meta);
  static void load_restored_edge(Database& db, NodeId source, NodeId target, std::uint64_t type_id,
                                 std::string_view type_name);
  static void load_restored_edge(Database& db, NodeId source, NodeId target, std::uint64_t type_id,
                                 std::string_view type_name, json::Value meta);
  // Counts the edge store's loose ends afresh, after a load that stored nodes and edges without it;
  // the second, after a load of whole lists (EdgeStore::recount_loose_ends of the lists given).
  static void recount_loose_ends(Database& db);
  static void recount_loose_ends(Database& db, std::span<const EdgeStore::LoadedList> outgoing,
                                 std::span<const EdgeStore::LoadedList> incoming);

  // ---- Indexes (core/state_loads.cpp) -------------------------------------------------------
  // put_btree returns the index it replaces (null for none); a BM25 index loaded replaces the field's.
  static std::unique_ptr<BtreeIndex> put_btree(Database& db, CollectionField key, std::unique_ptr<BtreeIndex> index);
  static void put_field_index_file(Database& db, CollectionField key, std::unique_ptr<FieldIndexFile> file);
  // FieldIndexFile::trust_written of the file held under `key`; nothing when none is.
  static void trust_field_index_file(Database& db, const CollectionField& key, std::uint64_t length,
                                     std::uint32_t crc32);
  static void drop_field_index_files(Database& db);
  static void serve_btrees_from_files(Database& db);
  static void put_gin(Database& db, std::string field, std::unique_ptr<GinStore> store);
  static void load_bm25(Database& db, Bm25Index index);

  // ---- Vectors (core/state_loads.cpp) -------------------------------------------------------
  // A field's store opened from its file (VectorSet::add_vector_store), a restored vector put into
  // the field's memory store (VectorStore::put), a restored graph with what it was built with
  // (VectorSet::put_hnsw), the compact indexes of vecidx.bin from the file or from its bytes
  // (CompactIndexes::load, load_bytes), and a store moved onto its new file by the open or
  // compaction (the store object stays; every field named has a store).
  static VectorStore& load_vector_store(Database& db, std::string field, std::unique_ptr<VectorStore> store);
  static void load_vector(Database& db, std::string_view field, NodeId id, std::vector<float> data);
  static void load_hnsw(Database& db, std::string field, std::unique_ptr<HnswGraph> graph, HnswSettings settings,
                        Metric metric);
  static bool load_compact_indexes(Database& db, const std::string& path);
  static bool load_compact_indexes(Database& db, std::shared_ptr<const void> keep, std::string_view bytes);
  static void replace_vector_store(Database& db, std::string_view field, VectorStore store);

  // ---- Log (core/state_loads.cpp) -----------------------------------------------------------
  // The writer logged to from now on (LogState::attach), the settings an open takes from its
  // options, and the refusal of every later append (LogState::refuse_appends).
  static void attach_log(Database& db, std::unique_ptr<WalWriter> writer);
  static void set_log_options(Database& db, const LogOptions& options);
  static void refuse_log_appends(Database& db, std::string message);

  // ---- Take-back of a failed memory transaction (core/txn_journal.cpp, core/vector_ops.cpp) --
  // Gives each member list of the journal's changed nodes its order from before the journal: each
  // node that stood in a list goes back after the member it followed.
  static void restore_member_places(Database& db, const TxnJournal& journal);
  // The vector of `field` for the node of `slug` set back to `data`, or taken out for none.
  static void restore_vector(Database& db, std::string_view slug, std::string_view field,
                             std::optional<std::vector<float>> data);
  // The field's HNSW settings set back to `settings` (none: none recorded) and, when `graph_noted`,
  // its graph to `graph` (null: none).
  static void restore_hnsw(Database& db, std::string_view field,
                           std::optional<std::pair<HnswSettings, Metric>> settings, bool graph_noted,
                           std::unique_ptr<HnswGraph> graph);
};

}  // namespace varnoke
