// The index part of a database: the declared table schemas and every secondary index built from
// them, with the index work deferred to the end of a write scope. Each index family is one member
// here; the builders live in schema/ (index_build.h, index_maintenance.h), the probes in
// core/index_probes.h, the files in persist/ and storage/.
//
// Grouped state with public members for now: its users still reach the maps directly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/owned.h"

namespace varnoke {

struct TableSchema;
class BtreeIndex;
class FieldIndexFile;
class GinStore;
class SearchIndexSet;  // core/search_indexes.h
struct TrigramSignatureSet;  // per-node 96-bit trigram signatures of one JSON path

// (collection hash, field name): the key of the per-collection field indexes.
using CollectionField = std::pair<std::uint64_t, std::string>;

struct IndexSet {
  absl::flat_hash_map<std::string, Owned<TableSchema>> schemas;  // by collection name
  absl::flat_hash_map<CollectionField, Owned<BtreeIndex>> btree_indexes;
  // Paged mode: the ordered indexes written by the last compaction, served from their files.
  absl::flat_hash_map<CollectionField, Owned<FieldIndexFile>> field_index_files;
  absl::flat_hash_map<std::string, Owned<GinStore>> gin_indexes;                     // by field, all collections
  absl::flat_hash_map<std::string, Owned<TrigramSignatureSet>> trigram_signatures;  // by path
  Owned<SearchIndexSet> search;  // by collection; made on first use

  // Deferred rebuilds, performed when the outermost write scope closes.
  absl::flat_hash_set<std::string> pending_gin;     // field names
  absl::flat_hash_set<std::string> pending_bm25;    // field names
  absl::flat_hash_set<std::string> pending_search;  // collection names
};

}  // namespace varnoke
