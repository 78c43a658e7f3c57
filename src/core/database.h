// The state of one open database: the node model, the payload store, the log part, the
// index part, the vector part, the open mode and the write modes. A default-constructed Database
// is an empty in-memory database (no log, no directory).
//
// Member functions are defined in the folder of the subsystem that owns them. Types of other
// subsystems are only forward-declared here (each must be a class or struct, not an alias); the
// parts that own such objects define their special members where the types are complete.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/file.h"
#include "common/id_sequence.h"
#include "core/collection_sizes.h"
#include "core/index_set.h"
#include "core/key_census.h"
#include "core/log_state.h"
#include "core/node_data.h"
#include "core/node_model.h"
#include "core/number_columns.h"
#include "core/paged_topology.h"
#include "core/payload_store.h"
#include "core/text_columns.h"
#include "core/vector_set.h"
#include "core/write_scope.h"
#include "storage/edge_store.h"  // edges

namespace varnoke {

namespace json {
class Value;
class Object;
}  // namespace json

struct WalEntry;
class VectorStore;
class HnswGraph;
class PutDocument;
class TxnJournal;
class TopologyFiles;
class FieldTable;
struct PreparedPut;
struct EdgeRow;  // edges

// How a database was opened; given by the open routines when they make the handle.
enum class DatabaseMode : std::uint8_t {
  Memory,    // no directory and no log
  Writable,  // a directory held under db.lock, with its log
  ReadOnly,  // a directory another process may be writing: no lock, no log, nothing written to it
  Paged,     // writable; what the last compaction wrote is served from the topology files
  Remote,    // published in an object store; its payload store refuses writes itself
};

// The version of a node that a put replaces.
struct PreviousVersion {
  std::string collection;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
  bool in_memory = false;  // held in the node map (not only in topology files)
  // Set when the new text is this version's text with only the top-level members `edited_members`
  // changed (an UPDATE's splice; none of them when the text is the same): number columns and ordered
  // indexes of the other members keep their entries.
  bool members_edited = false;
  std::span<const std::string_view> edited_members;
  std::span<const std::string_view> edited_values;  // per edited member, its new value text
  bool members_edited_only() const { return members_edited; }
};

// The head and tail of a large payload, or the whole JSON text as both.
struct PayloadPreview {
  std::string head;
  std::string tail;
};

class Database {
 public:
  Database();
  // A handle opened in `mode` on `dir` (none for a remote one), as the open routines make it; the
  // mode and the directory stay for the handle's life.
  explicit Database(DatabaseMode mode, std::filesystem::path dir = {});
  ~Database();
  Database(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Directory lock (the member is declared first so that it is released last) ----------
  // Holds db.lock of its directory (taken by FileLock::acquire, or handed over by the handle it
  // replaces) until the database is released. Not held for an in-memory database.
  void hold_directory_lock(FileLock lock) { lock_file_ = std::move(lock); }
  bool holds_directory_lock() const { return lock_file_.is_held(); }
  // Hands the lock over: a failed open holds it until it has put the directory's files back, and a
  // handle reopened in place passes it to its new database.
  FileLock release_directory_lock() { return std::move(lock_file_); }

 private:
  FileLock lock_file_;

 public:
  // ---- Open mode and directory (given by the open routines when they make the handle) -------
  DatabaseMode mode() const { return mode_; }
  // A remote database refuses every change as a read-only one does.
  bool read_only() const { return mode_ == DatabaseMode::ReadOnly || mode_ == DatabaseMode::Remote; }
  // The check every change makes before it is logged or applied: throws Error for a read-only
  // database, "database is opened read-only", followed by ": <what> cannot be stored" when `what`
  // is given, and for one whose log failed to take changes memory holds (WalWriter::require_intact).
  void require_writable(std::string_view what = {}) const {
    if (read_only()) refuse_read_only(what);
    log_.require_intact();
  }
  // The directory of a directory-backed database; empty in memory and for a remote one.
  const std::filesystem::path& dir() const { return dir_; }

  // ---- Node model --------------------------------------------------------------------------
  // Node records, collection members and collection names. The slug index (slug -> id) is the node
  // model itself: a node's id is the SeaHash of its slug and a put refuses a second slug under an
  // id, so slug_id() answers it without a second map.
  //
  // The parts below are read through const accessors; core changes them (its own operations and,
  // outside member functions, core/database_parts.h), other layers through the named operations.
  const NodeModel& nodes() const { return nodes_; }

  // ---- Stores ------------------------------------------------------------------------------
  const PayloadStore& payload_store() const { return payload_store_; }
  // Paged mode: the topology files and what was removed or unlinked from them since.
  const PagedTopology& topology() const { return topology_; }
  // What persist's open, restore, topology load and compaction set these parts and the others
  // from, and what a failed memory transaction puts back, go through core/database_loader.h.

 private:
  friend struct DatabaseParts;
  friend struct DatabaseLoader;
  NodeModel nodes_;
  PayloadStore payload_store_;
  PagedTopology topology_;

 public:
  // ---- Schemas and indexes (core/index_set.h) -----------------------------------------------
  // Read through indexes(); core's writes and builds keep them, other layers change them through
  // the operations below (core/index_changes.cpp), each the IndexSet operation of its name.
  const IndexSet& indexes() const { return indexes_; }
  // The schema changes of apply/ (CREATE/ALTER/DROP TABLE, CREATE/DROP INDEX and their replay):
  // edit_schema is the collection's schema for such a change to edit in place (null for none).
  TableSchema* edit_schema(std::string_view collection);
  TableSchema& set_schema(TableSchema schema);
  std::optional<TableSchema> take_schema(std::string_view collection);
  void erase_collection_btrees(std::uint64_t collection_hash);
  // A field's last full-text or BM25 declaration gone: its index goes.
  void erase_gin(std::string_view field);
  void drop_bm25(std::string_view field);

 private:
  IndexSet indexes_;

 public:
  // ---- Vectors (core/vector_set.h) ---------------------------------------------------------
  // Read through vectors(); the vector writes below and core's upkeep change them.
  const VectorSet& vectors() const { return vectors_; }
  // DB.set_hnsw_ef_search: the breadth of every later search; none: each search's own.
  void set_ef_search(std::optional<std::uint64_t> ef);
  // What the field's graph is to be built with, before it has one (VectorSet::set_hnsw_settings).
  void set_hnsw_settings(std::string field, HnswSettings settings, Metric metric);
  // Drops the field's graph and compact index; its settings stay (VectorSet::drop_hnsw).
  void drop_hnsw(std::string_view field);
  // The field's store, a new in-memory one when it has none: log replay stores into it
  // (apply_put_vector), and the open writes the files of such fields once the replay is done.
  VectorStore& memory_vector_store(std::string_view field);

 private:
  VectorSet vectors_;

 public:
  // ---- Query-time caches -------------------------------------------------------------------
  // Numbers and texts read by large filter scans and groupings, by member name; a node stored or
  // removed leaves them.
  const NumberColumns& number_columns() const { return number_columns_; }
  const TextColumns& text_columns() const { return text_columns_; }
  // The members `_key` and `_id` lookups cannot find, by collection (node writes and loads keep it
  // true once a lookup's pass took it).
  const KeyCensus& key_census() const { return key_census_; }
  // The written bytes of each collection's payloads (node writes and loads keep them true once SHOW
  // TABLES summed them).
  const CollectionSizes& collection_sizes() const { return collection_sizes_; }
  // Readers of a const database fill these caches with what they read, for the readers after them
  // (which is why they are mutable); forgetting what a change made stale is left to core's writes
  // and loads. A scan adds the members it read to their columns, a `_key`/`_id` lookup records the
  // census its pass took of a collection, SHOW TABLES the sum of a collection's payload bytes.
  NumberColumns::Filler fill_number_columns() const { return NumberColumns::Filler(number_columns_); }
  TextColumns::Filler fill_text_columns() const { return TextColumns::Filler(text_columns_); }
  void record_key_census(std::uint64_t collection_hash, KeyCensus::Lists lists) const {
    key_census_.record(collection_hash, std::move(lists));
  }
  void record_collection_bytes(std::uint64_t collection_hash, std::uint64_t bytes) const {
    collection_sizes_.record(collection_hash, bytes);
  }

 private:
  // Drops both columns and the sums, for a load that sets nodes in place or moves payloads (their
  // entries would go stale). The census stays: the loads that change nodes forget it themselves.
  void drop_query_columns() {
    number_columns_.clear();
    text_columns_.clear();
    collection_sizes_.forget_all();
  }
  // Core's writes: whether a census of the collection may begin with a node put into it now (every
  // node sits in memory and the collection holds one member at most); the census and sums kept as
  // node `id` is put (`name`: its collection, null for none; `odd`: none when its census stays as
  // it was; `written`: the new payload's written size), each beginning when the collection holds
  // just that node; and the sum kept as a stored payload leaves its collection.
  bool census_may_begin(std::uint64_t collection_hash) const;
  void keep_collection_state(NodeId id, const std::string* name, std::uint64_t collection_hash,
                             std::optional<KeyCensus::Oddness> odd, const PreviousVersion* previous,
                             std::uint64_t written);
  void payload_left(std::uint64_t collection_hash, std::uint32_t length);

  mutable NumberColumns number_columns_;
  mutable TextColumns text_columns_;
  mutable KeyCensus key_census_;
  mutable CollectionSizes collection_sizes_;

 public:
  // ---- Write modes: bulk, index deferral, batch time, replay (core/write_scope.h) -----------
  // Read through write_modes(); only the write scope, the batch time and the replay guard change
  // them.
  const WriteModes& write_modes() const { return write_modes_; }

 private:
  WriteModes write_modes_;

 public:
  // ---- Transaction journal of a memory database (core/txn_journal.h) ------------------------
  // open_journal starts the journal and the edge store's savepoint: from then on every node,
  // vector and schema change notes what it replaces. close_journal stops the notes and hands the
  // journal over; the edge savepoint stays open until finish_edge_savepoint keeps the edges as
  // they are or takes them back. run_memory_transaction (apply/memory_transaction.h) runs them and
  // puts the rest back through core/database_loader.h.
  void open_journal();
  std::unique_ptr<TxnJournal> close_journal();
  bool journaling() const { return journal_ != nullptr; }
  void finish_edge_savepoint(bool take_back);

 private:
  // A node's change about to be made: its text, held at `at` (none: not held), and on its first
  // change its place in `collection`.
  void note_node_change(NodeId id, std::string_view slug, std::optional<PayloadLocation> at,
                        std::string_view collection);
  void note_vector_change(const VectorStore& store, std::string_view slug, std::string_view field);
  void note_schema_change(std::string_view collection);
  // A change of the field's HNSW settings about to be made; when `graph_goes`, the change replaces
  // or drops the field's graph, which the journal takes over.
  void note_hnsw_change(std::string_view field, bool graph_goes);
  std::unique_ptr<TxnJournal> journal_;

 public:
  // ---- Log: the writer, its settings and the automatic compaction check (core/log_state.h) -
  // Read through log(); core's writes change it, other layers through the operations below.
  const LogState& log() const { return log_; }
  // A logged change outside core that failed settles the log with these (LogState's cut_back,
  // mark_failed, settle_failed_change and write_now).
  void cut_log_back(std::uint64_t length);
  void mark_log_failed();
  void settle_failed_log_change(bool changed, std::uint64_t log_before);
  void write_log_now(const WalEntry& entry);

 private:
  LogState log_;

 public:
  // Rewrites the directory's files and starts a fresh log, for the automatic check and
  // compact_on_close. Installed by the open of a directory (persist/), which owns the file formats;
  // without one (or with null) nothing is rewritten.
  using DirectoryCompaction = void (*)(Database&);
  void set_directory_compaction(DirectoryCompaction compact) { compact_directory_ = compact; }

  // ---- Node writes (core/node_writes.cpp) --------------------------------------------------
  // Parses `text`, sets the system fields (`_updated_unix`, `_created_unix`, `_id`, `_key`), logs
  // the put with the text as stored, applies it and runs the after-write step. Throws JsonError
  // for bad JSON and Error for a refused payload; a refused put is neither logged nor applied.
  // AsGiven keeps the caller's text and adds the fields to it; Compact stores the document as
  // compact JSON with every member, system fields included, in key order (multi-row INSERT).
  enum class StoredForm : std::uint8_t { AsGiven, Compact };
  NodeId put_node(std::string_view slug, std::string_view text, StoredForm form = StoredForm::AsGiven);
  // Refuses with Error, as put_node would before it logs, a put of the JSON object text `text`: a
  // slug whose hash another node's slug holds, or a stamped text too long for the payload store or
  // for one log entry. Changes nothing, so that a statement of several rows can check them all
  // before it writes the first. The text is read and stamped only when it may come near a limit.
  void check_put(std::string_view slug, std::string_view text, StoredForm form) const;
  // The same for a text stored as it stands (an UPDATE's spliced text): its size and its log entry.
  void check_stored_put(std::string_view slug, std::string_view stored_text) const;
  // What a live write already holds of the put it applies, so that apply_put reads and checks
  // nothing again: the text read (an object of an allowed size), its collection and geometry, and
  // the version it replaces (checked_previous).
  struct HeldPut {
    NodeId id;
    PutDocument& doc;
    std::optional<std::string> collection;
    std::unique_ptr<SpatialMeta> meta;
    const PreviousVersion* previous;
    // The caller's text the stored one was stamped from, when scanned (a stamp keeps its `_key`).
    const PutDocument* source = nullptr;
  };
  // The one way a put reaches the state, live (after its log append) and at log replay: stores
  // `stored_text` exactly as given (no system fields are set). Nothing is logged; no GIN and no
  // after-write step. Throws as put_node. `changed`, when given, is set once the node holds the new
  // text: a failure after that leaves its indexes part way. `held`, when given, is what the caller
  // already knows of the text (see HeldPut). A text that is the held one with some top-level members
  // spliced in (an UPDATE logged as puts) is stored as the edit apply_member_edit makes.
  NodeId apply_put(std::string_view slug, std::string_view stored_text, bool* changed = nullptr,
                   HeldPut* held = nullptr);
  // apply_put of a held node's text edited in place by UPDATE: `stored_text` is its payload with
  // only the top-level members named in `edited` changed, to the value texts `values`, so the
  // upkeep of other members is kept and a coded payload is edited without coding the text again.
  // The same edit apply_put finds when it replays the text logged as a put.
  NodeId apply_member_edit(std::string_view slug, std::string_view stored_text,
                           std::span<const std::string_view> edited, std::span<const std::string_view> values,
                           bool* changed = nullptr);
  // Whether apply_put looks for a member edit in a put's text: only where storing it as one keeps
  // something a whole put redoes (a coded payload edited in place, ordered-index keys, cached
  // columns of the members left alone); elsewhere both store the same state.
  bool looks_for_member_edits() const {
    return payload_store_.codes_texts() || indexes_.has_btrees() || number_columns_.entries() != 0 ||
           text_columns_.entries() != 0;
  }
  // Stores each pair in one write scope with one timestamp, one log sync and one index flush at
  // the end. Every pair is checked as its put would check it before the first is stored: a refused
  // one stores nothing and throws its error (of the same kind) with "pair <index> ('<slug>'): "
  // before the message (the slug as quoted_for_message quotes it). The views must stay valid for the call.
  std::size_t put_many(std::span<const std::array<std::string_view, 2>> pairs);
  // The geometry of a stored text, for the spatial index; reads nothing of the database.
  static std::unique_ptr<SpatialMeta> spatial_meta_of(PutDocument& doc);
  // Appends one entry to the log and syncs it unless in bulk mode or no_sync; does nothing without
  // a log. In bulk mode the entry may stay held in the writer's buffer until the scope ends
  // (bounded; see WalWriter). A write or sync failure throws InternalAbort.
  void wal_append(const WalEntry& entry);
  // Writes the held entries and syncs the log once (end of a write scope); with no_sync it only
  // writes them. Nothing without a log.
  void wal_sync_batch();
  // The bulk-load scope (WriteScope::begin_bulk_load / end_bulk_load): no per-append sync until
  // end_bulk, which syncs once and runs after_write.
  void begin_bulk();
  void end_bulk();
  // Milliseconds since the Unix epoch: the batch time when one is set, else the clock.
  std::int64_t write_time_ms() const;

  // ---- Node removal (core/node_removal.cpp) ------------------------------------------------
  // DB.remove: logs a Remove entry, applies it and runs the after-write step.
  void remove_node(std::string_view slug);
  // Takes the node and everything attached to it out; logs nothing; an unknown slug does nothing.
  // `changed`, when given, is set once the removal has changed anything: a failure before that
  // leaves the database as it was.
  void apply_remove(std::string_view slug, bool* changed = nullptr);

  // ---- After-write maintenance (core/maintenance.cpp) --------------------------------------
  void after_write();
  // Gives the memory of the node model and the ordered indexes back to the allocator, drops the
  // number and text columns, and returns the allocator's free pages to the system.
  void trim_memory();
  // Performs the pending GIN, BM25 and search-index work (the close of the outermost write scope).
  void flush_deferred_index_updates();

  // ---- Node lookups (core/lookups.cpp) -----------------------------------------------------
  // Runs `read`, a read of the payload of node `id`, naming the node in the DamagedPayload it may
  // throw: IoError "payloads.bin is damaged: the payload of node '<slug>' fails its checksum" (or
  // the text of another PayloadFault).
  template <class Read>
  decltype(auto) reading_payload_of(NodeId id, Read&& read) const {
    try {
      return read();
    } catch (const DamagedPayload& damaged) {
      throw_damaged_payload(id, damaged.fault());
    }
  }
  [[noreturn]] void throw_damaged_payload(NodeId id, PayloadFault fault) const;
  // The same for a DamagedPayload thrown where the node was not known: the node whose stored bytes
  // in the directory's payloads.bin are those damaged bytes (one pass over the nodes, on this error
  // path only); `damaged` itself when none is found or the payloads are remote.
  [[noreturn]] void throw_damaged_payload(const DamagedPayload& damaged) const;
  // The record of a node: in memory first, then the topology files.
  NodeView node_data(NodeId id) const;
  // node_data's slug and payload place alone, read in place (valid until the database changes).
  std::optional<NodeSlug> node_slug(NodeId id) const;
  // A read of the node's payload found its `_key` to have the compact JSON text `key_text`: when
  // that is its slug's key, later rows read the key from the slug (NodeModel::learn_slug_key; a
  // file node's row, PagedTopology::learn_slug_keyed_row).
  void learn_slug_key(NodeId id, std::string_view key_text) const;
  // The id stored under `slug`, when a node with exactly that slug is held in memory.
  std::optional<NodeId> slug_id(std::string_view slug) const;
  bool contains_node(NodeId id) const;
  // Whether the node is present with this collection name (node_data's `collection`).
  bool node_in_collection(NodeId id, std::string_view collection) const;
  // Whether node_in_collection holds for every node, known without a lookup: all of them are held
  // in memory, in the collection with this hash.
  bool all_nodes_in(std::uint64_t collection_hash) const;
  // Whether every node lies in a collection with a name, known without a lookup: all of them are
  // held in memory.
  bool all_nodes_collected() const;
  // Keeps, in order, the ids for which node_in_collection holds; the lookups overlap their reads.
  // With `file_slugs`, sets it to one entry per kept id: the node_slug() of a node the topology
  // files serve, which the check read anyway, none for the others.
  void retain_in_collection(std::vector<NodeId>& ids, std::string_view collection,
                            std::vector<std::optional<NodeSlug>>* file_slugs = nullptr) const;
  std::optional<PayloadLocation> payload_location(NodeId id) const;
  std::optional<json::Value> node_payload_value(NodeId id) const;
  // Live nodes: the node map and, in paged mode, the live file nodes it does not shadow.
  std::uint64_t node_count() const;
  // Every node id (no defined order).
  std::vector<NodeId> all_slugs() const;
  // The slugs of the ids that have a node, in order.
  std::vector<std::string> collect_slugs_of_ids(std::span<const NodeId> ids) const;
  IdListView collection_members_of(std::uint64_t collection_hash) const;
  // The ids of `ids` that collection_members_of lists, in its order (one listed twice comes twice),
  // found without walking the list: what filtering the list by a few ids gives.
  std::vector<NodeId> in_member_order(std::uint64_t collection_hash, std::span<const NodeId> ids) const;
  // Visits the members collection_members_of lists, in its order, until `visit` returns false,
  // without listing them first (a paged open's file members are read as they are visited).
  void visit_collection_members(std::uint64_t collection_hash, absl::FunctionRef<bool(NodeId)> visit) const;
  std::optional<std::string_view> collection_name(std::uint64_t collection_hash) const;
  // Distinct collection names of the in-memory nodes, ascending bytewise.
  std::vector<std::string> sorted_collection_names() const;
  // The node's payload as JSON text (DB.get); views the store or `scratch`.
  std::optional<std::string_view> payload_json(NodeId id, std::string& scratch) const;

  // ---- Text search (core/text_search.cpp) -------------------------------------------------
  // The `top_k` best (slug, BM25 score) pairs of the field's index for `query`, best first, ties by
  // node id; nodes that no longer exist are dropped before the cut. Empty without an index.
  std::vector<std::pair<std::string, double>> bm25_search(std::string_view field, std::string_view query,
                                                          std::uint64_t top_k) const;

  // ---- Payload reads for executors (core/payload_reads.cpp) --------------------------------
  // The last min(n, length) bytes of the payload's text when resident in memory; none otherwise.
  std::optional<std::string> payload_slice(NodeId id, std::size_t n) const;
  std::optional<PayloadPreview> payload_preview(NodeId id) const;
  // Stored bytes (JSON text or packed) of the known ids, reading neighbouring payloads together.
  absl::flat_hash_map<NodeId, std::string> fetch_payloads(std::span<const NodeId> ids) const;

  // ---- Edges: the store, its mutations (core/edge_ops.cpp) and lookups (core/edge_lookups.cpp)
  const EdgeStore& edge_store() const { return edge_store_; }

 private:
  EdgeStore edge_store_;

 public:
  // Each mutation logs one entry, changes the edge store and runs the after-write step. Slugs are
  // never looked up: an edge may name nodes that do not exist.
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  // Throws JsonError for `meta_json` that does not parse, before anything is logged.
  void link_meta(std::string_view from, std::string_view to, std::string_view edge_type, std::string_view meta_json);
  // Refuse with Error, as link (no `meta_json`), link_meta and unlink_where would before they log,
  // an edge whose log entry is too large for a frame. The JSON texts are not read (a statement's are
  // the parser's own). Change nothing, so that a statement of several edges can check them all
  // before it writes the first.
  void check_link(std::string_view from, std::string_view to, std::string_view edge_type,
                  std::optional<std::string_view> meta_json) const;
  void check_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                          std::string_view props_json) const;
  // Removes every edge of the triple, file edges included.
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // The changes of a Link, LinkMeta and Unlink entry, without the log entry and the after-write
  // step: what the operations above and log replay both run.
  void apply_link(std::string_view from, std::string_view to, std::string_view edge_type);
  void apply_link_meta(std::string_view from, std::string_view to, std::string_view edge_type, json::Value meta);
  void apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // The changes of Link entries in order, the edges going into the store together: apply_link is
  // this of one edge, link_many of its batch. All or nothing when memory runs out.
  void apply_links(std::span<const NewEdge> edges);
  // Links every triple in one write scope (one log sync, one after-write step), logging a Link entry
  // for each and applying them with apply_links. Every triple is checked (check_link) before the
  // first is logged: a refused one links nothing and throws its Error with
  // "edge <index> ('<from>', '<to>', '<edge_type>'): " before the message (each text as
  // quoted_for_message quotes it).
  void link_many(std::span<const std::array<std::string_view, 3>> edges);
  // `props_json` must be a JSON object of equality conditions ({} selects every edge of the triple);
  // `sets_json` a JSON object of assignments. Anything else throws (JsonError or Error) before
  // anything is logged. Return the number of edges removed / updated.
  std::uint64_t unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                             std::string_view props_json);
  std::uint64_t update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                            std::string_view props_json, std::string_view sets_json);
  // The changes of an UnlinkWhere and an UpdateEdge entry, without the log entry and the
  // after-write step: what the operations above run once they have logged, and log replay runs.
  // `changed`, when given, is set once an edge has changed.
  std::uint64_t apply_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                   std::string_view props_json);
  std::uint64_t apply_update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                  std::string_view props_json, std::string_view sets_json, bool* changed = nullptr);

  // A node's outgoing / incoming adjacency.
  EdgeListView out_edges(NodeId id) const;
  EdgeListView in_edges(NodeId id) const;
  // The first edge from -> to of the type (0: any type): its type name (empty when unnamed) and its
  // metadata (an empty object when it has none).
  std::optional<std::pair<std::string, json::Value>> find_edge(NodeId from, NodeId to, std::uint64_t edge_type) const;
  // One row per consecutive pair of `path`; `edge_types[i]` is the type of the edge from path[i] to
  // path[i + 1].
  std::vector<EdgeRow> path_edge_rows(std::span<const NodeId> path, std::span<const std::uint64_t> edge_types) const;
  // An edge's whole metadata.
  std::optional<json::Value> edge_meta_object(const AdjEntry& entry) const;
  // Listings of the in-memory edges (DB.edges_from, edges_to, edges_between).
  std::vector<EdgeRow> edges_from(std::string_view key) const;
  std::vector<EdgeRow> edges_to(std::string_view key) const;
  std::vector<EdgeRow> edges_between(std::string_view from_collection, std::string_view to_collection) const;
  // Distinct (source collection, edge type, target collection), sorted.
  std::vector<std::array<std::string, 3>> edge_schema() const;
  // Distinct edge type names leaving the collection's nodes, sorted.
  std::vector<std::string> edge_types_from_collection(std::string_view collection) const;
  // Every edge: the in-memory ones and, in paged mode, the live file edges.
  std::uint64_t edge_count() const;

  // ---- Memory report (core/memory_report.cpp) ----------------------------------------------
  std::vector<std::pair<std::string, std::uint64_t>> memory_report() const;

  // ---- Vector storage (core/vector_ops.cpp; vector subsystem) -------------------------------
  // Stores `data` for (SeaHash(slug), field) and, when a table declares the field a vector index,
  // links the node into the field's HNSW graph. Before anything is logged it refuses with Error an
  // empty vector, one of more than 65535 elements, a field whose vector file name would be too long
  // (check_vector_field_name), one whose length differs from a file-backed field's dimension, and
  // any store into a read-only directory database; a vector file that
  // cannot be opened fails with its IoError. A failed record write throws InternalAbort.
  void put_vector(std::string_view slug, std::string_view field, std::vector<float> data);
  // Refuses with Error, as put_vector does before it logs, a vector of `length` elements for
  // `field` whose vectors are `held` long (0: none is held, any length goes). Changes nothing, so
  // that a statement can check all its vectors before it writes any.
  void check_vector_put(std::string_view field, std::size_t length, std::size_t held) const;
  // The length of the vectors `field` holds: its store's (VectorStore::held_length); 0 when it
  // holds none.
  std::size_t held_vector_length(std::string_view field) const;
  // The change of a PutVector entry into the field's `store`, without the log entry, live and at
  // replay: the vector replaces the node's one, the field's compact index goes and the node joins a
  // declared field's HNSW graph, unless graph upkeep is deferred (WriteModes::defer_graphs). Throws
  // as VectorStore::put. `kept`, when given, is set when a failure left the vector stored (its file
  // record could not be cut off).
  void apply_put_vector(VectorStore& store, std::string_view slug, std::string_view field, std::vector<float> data,
                        bool* kept = nullptr);
  // A copy of the vector stored for (slug, field), or none.
  std::optional<std::vector<float>> get_vector(std::string_view slug, std::string_view field) const;
  // The field's store, created on first use: backed by its vector file in a directory database
  // (IoError when a writable database cannot open it), in memory otherwise.
  VectorStore& ensure_vector_store(std::string_view field);

 private:
  [[noreturn]] static void refuse_read_only(std::string_view what);

  DatabaseMode mode_ = DatabaseMode::Memory;
  std::filesystem::path dir_;
  DirectoryCompaction compact_directory_ = nullptr;

  // ---- Index upkeep seams (core/maintenance.cpp); each index family joins here --------------
  // A node was stored: ordered, BM25, GIN, spatial-grid and search-index upkeep.
  void index_node_written(NodeId id, PutDocument& doc, const NodeRef& node, const PreviousVersion* previous);
  // A node was removed: ordered, spatial, vector, HNSW, BM25, search and GIN upkeep.
  void index_node_removed(NodeId id, const NodeData& removed);
  // Unhooks the node's edges in both directions (core/node_removal.cpp).
  void remove_node_edges(NodeId id);

  // ---- Put internals (core/node_writes.cpp) -------------------------------------------------
  // `meta` is the geometry of `doc` (spatial_meta_of); `key_from_slug`: the text's `_key` is the
  // slug's plain key.
  NodeId store_node(NodeId id, std::string_view slug, std::string_view stored_text,
                    std::optional<std::string> collection, PutDocument& doc, std::unique_ptr<SpatialMeta> meta,
                    const PreviousVersion* previous, bool key_from_slug, bool* changed = nullptr);
  // Checks, logs and stores a put's text stamped from `source` (put_node's last steps); `stored` is
  // handed back. `meta` is the text's geometry when read ahead, else none: it is read here.
  NodeId log_and_store(NodeId id, std::string_view slug, std::string& stored, const PutDocument& source,
                       std::optional<std::string> collection, std::optional<std::unique_ptr<SpatialMeta>> meta,
                       const PreviousVersion* previous);
  // Stores a put_many pair made ready ahead (core/put_ahead.h) as put_node would.
  NodeId put_prepared(std::string_view slug, PreparedPut& put);
  // The version a put of `slug` replaces; throws Error when another slug holds the id.
  std::optional<PreviousVersion> checked_previous(NodeId id, std::string_view slug) const;
  std::string stamped_text(std::string_view slug, const PutDocument& doc, const PreviousVersion* previous) const;
  // The creation time a re-stored node keeps: its previous version's, else `now`.
  std::int64_t kept_creation_time(const PreviousVersion* previous, std::int64_t now) const;
  std::string compact_stamped_text(std::string_view slug, const PutDocument& doc,
                                   const PreviousVersion* previous) const;
  // Asks for the memory a put_many of `pair` reads first (the pair's texts, the node's record).
  void prefetch_put(const std::array<std::string_view, 2>& pair) const;
  // Throws, as put_many names it, the refusal of the first pair a put would refuse; changes nothing.
  void check_pairs(std::span<const std::array<std::string_view, 2>> pairs) const;
  // check_put of a slug whose id is known.
  void check_put(NodeId id, std::string_view slug, std::string_view text, StoredForm form) const;
  // The checks of check_put that read no stored payload: a collision with the node that holds the
  // id (throws), and whether the stamped text surely fits the payload store and a log entry
  // without being made and measured (false: check_put measures it).
  bool put_fits_unmeasured(NodeId id, std::string_view slug, std::string_view text, StoredForm form) const;
};

}  // namespace varnoke
