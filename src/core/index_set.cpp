/*
 * Owns a database's table schemas and secondary indexes in hash maps, and answers lookups with
 * borrowed pointers, null where nothing is held. An ordered index, its field index file and its
 * number spellings sit in three maps under one (collection hash, field) key, so a change to one
 * often has to reach the others. The spatial grid is either held or pending: writes made while it
 * is pending are noted, then replayed when the grid is made. Deferred BM25 rebuilds are handed out
 * as one piece of work, and what was not done can be put back.
 */
#include "core/index_set.h"

#include <new>

#include "absl/strings/string_view.h"
#include "common/safe_hash.h"
#include "core/index_build.h"
#include "core/search_indexes.h"
#include "core/spatial_index.h"
#include "geo/grid.h"
#include "schema/btree.h"
#include "schema/table_schema.h"
#include "storage/field_index_file.h"
#include "storage/gin_store.h"

namespace varnoke {

namespace {

// Lets the string-keyed maps be searched by a view, without building a std::string for each
// lookup.
absl::string_view name_key(std::string_view name) { return absl::string_view(name.data(), name.size()); }

}  // namespace

// Defaulted here because the header only forward-declares the index types, and unique_ptr needs a
// complete type to destroy what it owns.
IndexSet::IndexSet() = default;
IndexSet::~IndexSet() = default;
IndexSet::IndexSet(IndexSet&&) noexcept = default;
IndexSet& IndexSet::operator=(IndexSet&&) noexcept = default;

TableSchema* IndexSet::schema(std::string_view collection) { return find_owned(schemas_, name_key(collection)); }

const TableSchema* IndexSet::schema(std::string_view collection) const {
  return find_owned(schemas_, name_key(collection));
}

TableSchema& IndexSet::set_schema(TableSchema schema) {
  // Copied before the schema is moved from below.
  std::string name = schema.collection;
  auto held = std::make_unique<TableSchema>(std::move(schema));
  room_for_one(schemas_);  // allocates before anything changes: a failed growth would wreck the table
  // The map holds a pointer to the schema, so the returned reference survives growth of the table.
  // Replacing a schema destroys the old one and ends references to it.
  auto& slot = schemas_.insert_or_assign(std::move(name), std::move(held)).first->second;
  return *slot;
}

std::optional<TableSchema> IndexSet::take_schema(std::string_view collection) {
  auto found = schemas_.find(name_key(collection));
  if (found == schemas_.end()) return std::nullopt;
  TableSchema schema = std::move(*found->second);
  schemas_.erase(found);
  return schema;
}

void IndexSet::erase_collection_btrees(std::uint64_t collection_hash) {
  auto of_collection = [&](const auto& entry) { return entry.first.first == collection_hash; };
  absl::erase_if(btrees_, of_collection);
  absl::erase_if(field_index_files_, of_collection);
  absl::erase_if(number_spellings_, of_collection);
}

const BtreeIndex* IndexSet::btree(std::uint64_t collection_hash, std::string_view field) const {
  return find_owned(btrees_, CollectionField(collection_hash, std::string(field)));
}

std::unique_ptr<BtreeIndex> IndexSet::put_btree(CollectionField key, std::unique_ptr<BtreeIndex> index) {
  // A new key starts with a null slot, which is what the caller then gets back.
  return std::exchange(btrees_[std::move(key)], std::move(index));
}

void IndexSet::erase_btree(std::uint64_t collection_hash, std::string_view field) {
  const CollectionField key(collection_hash, std::string(field));
  btrees_.erase(key);
  number_spellings_.erase(key);
}

// The records lie in the table itself, not behind a unique_ptr, so a pointer returned here lasts
// only until the next record_number_spellings, which may move them all.
const NumberSpellings* IndexSet::number_spellings(const CollectionField& key) const {
  const auto it = number_spellings_.find(key);
  return it == number_spellings_.end() ? nullptr : &it->second;
}

NumberSpellings* IndexSet::number_spellings(const CollectionField& key) {
  const auto it = number_spellings_.find(key);
  return it == number_spellings_.end() ? nullptr : &it->second;
}

void IndexSet::record_number_spellings(const CollectionField& key, NumberSpellings record) const {
  try {
    room_for_one(number_spellings_);
  } catch (const std::bad_alloc&) {
    return;  // a record is a cache: the next pass takes it again
  }
  number_spellings_.insert_or_assign(key, std::move(record));
}

void IndexSet::trim_btrees() {
  // Shrinks the table to fit its entries. The indexes are on the heap and stay where they are.
  btrees_.rehash(0);
  for (auto& [key, index] : btrees_) index->shrink_to_fit();
}

const FieldIndexFile* IndexSet::field_index_file(std::uint64_t collection_hash, std::string_view field) const {
  // Without field index files, this spares building the string key.
  if (field_index_files_.empty()) return nullptr;
  return find_owned(field_index_files_, CollectionField(collection_hash, std::string(field)));
}

void IndexSet::put_field_index_file(CollectionField key, std::unique_ptr<FieldIndexFile> file) {
  field_index_files_[std::move(key)] = std::move(file);
}

void IndexSet::trust_field_index_file(const CollectionField& key, std::uint64_t length, std::uint32_t crc32) {
  if (const auto it = field_index_files_.find(key); it != field_index_files_.end()) {
    it->second->trust_written(length, crc32);
  }
}

void IndexSet::drop_field_index_files() { field_index_files_.clear(); }

void IndexSet::serve_btrees_from_files() {
  for (const auto& [key, file] : field_index_files_) {
    auto it = btrees_.find(key);
    // The emptied index must keep its key: ordered_index looks for the btree first and reports no
    // index without one, even if a file is there. Pointers to the old index end here.
    if (it != btrees_.end()) it->second = std::make_unique<BtreeIndex>();
  }
}

const GinStore* IndexSet::gin(std::string_view field) const { return find_owned(gins_, name_key(field)); }

void IndexSet::put_gin(std::string field, std::unique_ptr<GinStore> store) {
  gins_.insert_or_assign(std::move(field), std::move(store));
}

void IndexSet::erase_gin(std::string_view field) { gins_.erase(name_key(field)); }

const TrigramSignatureSet* IndexSet::trigram_signatures(std::string_view path) const {
  return find_owned(trigram_signatures_, name_key(path));
}

TrigramSignatureSet* IndexSet::trigram_signatures(std::string_view path) {
  return find_owned(trigram_signatures_, name_key(path));
}

TrigramSignatureSet& IndexSet::ensure_trigram_signatures(std::string_view path) {
  auto it = trigram_signatures_.find(name_key(path));
  if (it == trigram_signatures_.end()) {
    auto made = std::make_unique<TrigramSignatureSet>();
    made->path = std::string(path);
    it = trigram_signatures_.emplace(std::string(path), std::move(made)).first;
  }
  return *it->second;
}

void IndexSet::set_trigram_signatures(TrigramSignatureMap sets) { trigram_signatures_ = std::move(sets); }

void IndexSet::set_spatial_grid(std::unique_ptr<SpatialGrid> grid) {
  // A maker left pending would later overwrite the grid set here.
  pending_grid_ = nullptr;
  pending_grid_writes_.clear();
  spatial_grid_ = std::move(grid);
}

void IndexSet::set_pending_spatial_grid(PendingGrid make) {
  spatial_grid_.reset();
  pending_grid_writes_.clear();
  pending_grid_ = std::move(make);
}

std::size_t IndexSet::note_pending_grid_write(NodeId id, const SpatialMeta* meta) {
  if (!pending_grid_) return 0;
  // One entry per call, in call order, with repeated ids kept: node 7 written and then removed
  // returns 1, then 2, and the replay ends with 7 absent.
  pending_grid_writes_.push_back({id, meta != nullptr ? std::optional(*meta) : std::nullopt});
  return pending_grid_writes_.size();
}

void IndexSet::make_pending_spatial_grid(const Database& db) const {
  if (!pending_grid_) return;
  // Taken out before the maker runs, so a call that comes back here meanwhile finds nothing
  // pending and returns.
  PendingGrid make = std::exchange(pending_grid_, nullptr);
  std::vector<PendingGridWrite> writes = std::exchange(pending_grid_writes_, {});
  try {
    std::unique_ptr<SpatialGrid> grid = make(db);
    // As spatial_node_written and spatial_node_removed would have changed it.
    for (const PendingGridWrite& write : writes) {
      // Removing first makes a rewrite replace the node's old entry; for a write without meta, the
      // removal is the whole step.
      grid->remove(write.id);
      if (!write.meta) continue;
      grid->insert(write.id, *write.meta);
      grid->refit_cells([&] { return spatial_ids_in_grid_order(db); });
    }
    // Installed after the whole replay, so a failure midway leaves no half-updated grid behind.
    spatial_grid_ = std::move(grid);
  } catch (...) {
    // The replay only read the writes, so they go back complete and the next call starts over with
    // a fresh grid.
    pending_grid_ = std::move(make);
    pending_grid_writes_ = std::move(writes);
    throw;
  }
}

void IndexSet::set_search(std::unique_ptr<SearchIndexSet> set) { search_ = std::move(set); }

// What was deferred meanwhile joins the work (no allocation when, as usual, nothing was).
void IndexSet::put_back_pending(PendingIndexWork work) {
  // Work {a, b} with {b, c} deferred since becomes {a, b, c}; the duplicate b stays behind in
  // pending_ and is overwritten by the next line.
  work.bm25.merge(pending_.bm25);
  pending_ = std::move(work);
}

// A pending spatial grid does not count: it waits for a read, not for the write scope to close.
bool IndexSet::has_pending_work() const { return !pending_.bm25.empty(); }

}  // namespace varnoke
