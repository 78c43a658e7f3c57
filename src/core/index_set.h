// The index part of a database: the declared table schemas and every secondary index built from
// them, with the index work deferred to the end of a write scope. Each index family is one member
// here; the builders live in core/ (index_build.h, index_maintenance.h), the probes in
// core/index_probes.h, the files in persist/ and storage/.
//
// Lookups return null for what is not there. Iteration is in no defined order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"
#include "core/number_spellings.h"
#include "core/pointer_maps.h"
#include "geo/spatial_meta.h"
#include "text/bm25_set.h"

namespace varnoke {

struct TableSchema;
class BtreeIndex;
class FieldIndexFile;
class GinStore;
class SearchIndexSet;        // core/search_indexes.h
struct TrigramSignatureSet;  // per-node 96-bit trigram signatures of one JSON path
class SpatialGrid;
class Database;

// (collection hash, field name): the key of the per-collection field indexes.
using CollectionField = std::pair<std::uint64_t, std::string>;

using TrigramSignatureMap = absl::flat_hash_map<std::string, std::unique_ptr<TrigramSignatureSet>>;  // by path

// The rebuilds deferred to the end of the outermost write scope.
struct PendingIndexWork {
  absl::flat_hash_set<std::string> bm25;  // field names
};

class IndexSet {
 public:
  IndexSet();
  ~IndexSet();
  IndexSet(IndexSet&&) noexcept;
  IndexSet& operator=(IndexSet&&) noexcept;

  // ---- Schemas, by collection name --------------------------------------------------------
  TableSchema* schema(std::string_view collection);
  const TableSchema* schema(std::string_view collection) const;
  // Declares the schema under its collection name, replacing one declared before.
  TableSchema& set_schema(TableSchema schema);
  // Takes the schema out (DROP TABLE, ALTER TABLE ... RENAME TO); none when there is none.
  std::optional<TableSchema> take_schema(std::string_view collection);
  std::size_t schema_count() const { return schemas_.size(); }
  // Calls visit(collection, schema) for every schema.
  template <class Visit>
  void for_each_schema(Visit&& visit) {
    visit_owned(schemas_, visit);
  }
  template <class Visit>
  void for_each_schema(Visit&& visit) const {
    visit_owned(schemas_, visit);
  }

  // ---- Ordered indexes, by (collection hash, field) ---------------------------------------
  const BtreeIndex* btree(std::uint64_t collection_hash, std::string_view field) const;
  bool has_btrees() const { return !btrees_.empty(); }
  // Sets the index of `key`; returns the one it replaces (null for none).
  std::unique_ptr<BtreeIndex> put_btree(CollectionField key, std::unique_ptr<BtreeIndex> index);
  void erase_btree(std::uint64_t collection_hash, std::string_view field);
  // Drops every ordered index of the collection, and the field index files serving them.
  void erase_collection_btrees(std::uint64_t collection_hash);
  // Calls visit(key, index) for every ordered index.
  template <class Visit>
  void for_each_btree(Visit&& visit) {
    visit_owned(btrees_, visit);
  }
  template <class Visit>
  void for_each_btree(Visit&& visit) const {
    visit_owned(btrees_, visit);
  }
  // Gives the spare room of the ordered indexes back to the allocator.
  void trim_btrees();
  // How the nodes under an ordered index's number keys write their numbers (core/number_spellings.h),
  // where a record is held; null where none is. A record follows its index: a build or a drop of
  // the index drops it. Reads may record one (callers serialise access); one that finds no memory
  // is not kept.
  const NumberSpellings* number_spellings(const CollectionField& key) const;
  NumberSpellings* number_spellings(const CollectionField& key);
  void record_number_spellings(const CollectionField& key, NumberSpellings record) const;
  void forget_number_spellings(const CollectionField& key) const { number_spellings_.erase(key); }

  // ---- Field index files (paged mode: the ordered indexes written by the last compaction) --
  const FieldIndexFile* field_index_file(std::uint64_t collection_hash, std::string_view field) const;
  bool has_field_index_files() const { return !field_index_files_.empty(); }
  void put_field_index_file(CollectionField key, std::unique_ptr<FieldIndexFile> file);
  void trust_field_index_file(const CollectionField& key, std::uint64_t length, std::uint32_t crc32);
  void drop_field_index_files();
  // The files take the place of the ordered indexes they hold: what stays in memory of such an
  // index is an empty one that collects the entries of nodes written from now on.
  void serve_btrees_from_files();

  // ---- GIN indexes, by field over all collections -----------------------------------------
  const GinStore* gin(std::string_view field) const;
  std::size_t gin_count() const { return gins_.size(); }
  void put_gin(std::string field, std::unique_ptr<GinStore> store);
  void erase_gin(std::string_view field);
  // Calls visit(field, store) for every GIN index.
  template <class Visit>
  void for_each_gin(Visit&& visit) const {
    visit_owned(gins_, visit);
  }
  template <class Visit>
  void for_each_gin(Visit&& visit) {
    visit_owned(gins_, visit);
  }

  // ---- BM25 indexes, by field over all collections ----------------------------------------
  Bm25Set& bm25() { return bm25_; }
  const Bm25Set& bm25() const { return bm25_; }

  // ---- Trigram signatures, by JSON path ---------------------------------------------------
  const TrigramSignatureSet* trigram_signatures(std::string_view path) const;
  TrigramSignatureSet* trigram_signatures(std::string_view path);
  bool has_trigram_signatures() const { return !trigram_signatures_.empty(); }
  // Whether any full-text index (BM25, GIN or trigram signatures) may read a node's members.
  bool has_text_indexes() const { return !bm25_.empty() || !gins_.empty() || has_trigram_signatures(); }
  // The set of `path`, made empty when there is none.
  TrigramSignatureSet& ensure_trigram_signatures(std::string_view path);
  void set_trigram_signatures(TrigramSignatureMap sets);

  // ---- The spatial grid: one per database, none until built or loaded ---------------------
  // Callers go through core/spatial_index.h, which makes a pending grid first.
  const SpatialGrid* spatial_grid() const { return spatial_grid_.get(); }
  SpatialGrid* spatial_grid() { return spatial_grid_.get(); }
  // Replaces the grid (and any mapping the old one held); no grid is pending after.
  void set_spatial_grid(std::unique_ptr<SpatialGrid> grid);
  // A grid made at its first read by `make`, in place of one made now: a paged open leaves the
  // check of the grid file, a pass over every node's meta, to then. `make` gives the grid the
  // open would have made; the writes and removals made meanwhile are noted and applied to it then,
  // in their order, as they would have been applied to that grid.
  using PendingGrid = std::function<std::unique_ptr<SpatialGrid>(const Database&)>;
  void set_pending_spatial_grid(PendingGrid make);
  // While a grid is pending, notes that `id` was written with `meta` (nullptr: none) or removed,
  // and returns how many such writes wait; 0 when no grid is pending.
  std::size_t note_pending_grid_write(NodeId id, const SpatialMeta* meta);
  // Makes the pending grid, if any. Reads hold the database one at a time, so a read may too.
  void make_pending_spatial_grid(const Database& db) const;
  // ---- Search indexes, by collection (core/search_indexes.h) -------------------------------
  SearchIndexSet* search() { return search_.get(); }
  const SearchIndexSet* search() const { return search_.get(); }
  void set_search(std::unique_ptr<SearchIndexSet> set);

  // ---- Deferred rebuilds, performed when the outermost write scope closes -----------------
  void defer_bm25(std::string_view field) { pending_.bm25.emplace(field); }
  void forget_bm25(std::string_view field) { pending_.bm25.erase(absl::string_view(field.data(), field.size())); }
  bool bm25_deferred(std::string_view field) const {
    return pending_.bm25.contains(absl::string_view(field.data(), field.size()));
  }
  bool has_pending_work() const;
  // Hands the deferred work over, leaving none.
  PendingIndexWork take_pending() { return std::exchange(pending_, {}); }
  // Defers again the work of `work` that take_pending handed over and was not done.
  void put_back_pending(PendingIndexWork work);

 private:
  absl::flat_hash_map<std::string, std::unique_ptr<TableSchema>> schemas_;
  absl::flat_hash_map<CollectionField, std::unique_ptr<BtreeIndex>> btrees_;
  absl::flat_hash_map<CollectionField, std::unique_ptr<FieldIndexFile>> field_index_files_;
  mutable absl::flat_hash_map<CollectionField, NumberSpellings> number_spellings_;
  absl::flat_hash_map<std::string, std::unique_ptr<GinStore>> gins_;
  TrigramSignatureMap trigram_signatures_;
  Bm25Set bm25_;
  mutable std::unique_ptr<SpatialGrid> spatial_grid_;
  mutable PendingGrid pending_grid_;
  struct PendingGridWrite {
    NodeId id;
    std::optional<SpatialMeta> meta;  // none: the node left the grid
  };
  mutable std::vector<PendingGridWrite> pending_grid_writes_;
  std::unique_ptr<SearchIndexSet> search_;
  PendingIndexWork pending_;
};

}  // namespace varnoke
