// Builds of the secondary index structures from the stored nodes, and the build versions recorded
// in the table schemas. A build starts from nothing and puts the finished structure into its map
// of Database in place of the one held under the same key; builds report no failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/node_data.h"

namespace varnoke {

class Database;
namespace json {
class Value;
}

// The version each build kind records as "kind:field" in IndexHint::build_versions; an open
// rebuilds every declared index whose recorded version differs.
inline constexpr std::uint32_t kBtreeBuildVersion = 1;  // "btree", fields of `range`
inline constexpr std::uint32_t kBm25BuildVersion = 1;   // "bm25", fields of `bm25`
inline constexpr std::uint32_t kGinBuildVersion = 3;    // "gin", fields of `fulltext`

// The trigram signatures of every string leaf found at one JSON path (the gist declaration).
struct TrigramSignatureSet {
  std::string path;
  // 96 bits: bits 0-63 in the first word, 64-95 as bits 0-31 of the second.
  absl::flat_hash_map<NodeId, std::array<std::uint64_t, 2>> signatures;
  absl::flat_hash_map<NodeId, std::string> texts;
  std::uint64_t count = 0;  // leaves with at least one trigram, a node counted once per such leaf
};

// Path -> (node id, text) of every string leaf found there.
using PathTexts = absl::flat_hash_map<std::string, std::vector<std::pair<NodeId, std::string>>>;

// Sets the signature bit of one trigram: its 32-bit FNV-1a hash modulo 96.
void add_trigram_bit(std::array<std::uint64_t, 2>& signature, std::string_view trigram);

// Rebuilds the ordered index of (collection, field) from the collection's members: each member
// whose payload reads is listed under its key for the field (Null when the member is missing),
// in member order; members whose field holds an array or object are left out. An empty
// collection gets an empty index. Records ("btree", field, 1) in the declaring schemas.
void rebuild_btree_index(Database& db, std::string_view collection, std::string_view field);
// Drops the ordered index of (collection, field), if any.
void drop_btree_index(Database& db, std::string_view collection, std::string_view field);

// For every schema whose list of the kind ("btree": range, "bm25": bm25, "gin": fulltext) holds
// `field`, sets build_versions["kind:field"] to `version`. Other kinds change nothing.
void mark_index_built(Database& db, std::string_view kind, std::string_view field, std::uint32_t version);

// Replaces the index set's trigram signatures with the signatures of every string leaf of every node held
// in memory, by path.
void rebuild_trigram_signatures(Database& db);
// Walks `value` and appends (id, text) for each string leaf under its path: "<root>" for a bare
// string, "prefix.member" through objects (members in key order), "prefix[i]" through arrays.
void collect_text_leaves_by_path(const json::Value& value, std::string_view prefix, PathTexts& paths, NodeId id);

// Full-text and search builds. Their structures (GinStore, Bm25Index, SearchIndex) are built by the
// text subsystem; until it plugs in here these leave the maps and the build versions unchanged, so
// an open rebuilds them once they exist.
void rebuild_gin_index(Database& db, std::string_view field);
void rebuild_bm25_index(Database& db, std::string_view field);
void rebuild_collection_search_indexes(Database& db, std::string_view collection);

}  // namespace varnoke
