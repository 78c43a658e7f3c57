// Builds of the secondary index structures from the stored nodes, and the build versions recorded
// in the table schemas. A build starts from nothing and puts the finished structure into its map
// of Database in place of the one held under the same key; builds report no failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/json_value.h"
#include "core/coded_text.h"
#include "core/node_data.h"
#include "core/payload_store.h"

namespace varnoke {

class Database;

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
// Records one leaf text of node `id` on the set's path: a text with a trigram replaces the node's
// signature and text and counts once; a shorter one records nothing (false). Built and kept current
// through this alone, so that a set built over the data equals one kept current while it came.
bool add_signature_leaf(TrigramSignatureSet& set, NodeId id, const std::string& text);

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

// Reads one top-level string member of valid JSON texts (a put's checked text, a stored payload) by
// parsing that member's value alone; where the walk over the object cannot vouch for a text (an
// escaped key, say), the whole text is parsed instead, so the answer is always what the parsed
// document gives.
class FieldTextReader {
 public:
  explicit FieldTextReader(std::string_view field) : field_(field) {}

  // The member's string, valid until the next read; none when the text is not an object that
  // parses, or has no such member, or holds no string there.
  std::optional<std::string_view> read(std::string_view text);
  // The same of the payload stored at (offset, length) in `store`, in whichever form it is kept:
  // the member's value alone is taken from a coded payload, without writing its text.
  std::optional<std::string_view> read_stored(const PayloadStore& store, std::uint64_t offset, std::uint32_t length);

 private:
  // The string of one member's value text; `whole` is set when only the parsed document can tell.
  std::optional<std::string_view> value_string(std::string_view value, bool& whole);
  std::optional<std::string_view> read_parsed(std::string_view text);

  std::string field_;
  std::optional<json::Value> value_;  // the decoded member, or the whole document
  TextCodec::MemberLookup lookup_;
  std::string values_;   // the coded payload's member values
  std::string scratch_;  // a payload read or written out of the store
};

// Calls `visit(id, text)` for every live node (in memory, then the topology files) whose payload
// holds `field` as a top-level string member.
void for_each_field_text(const Database& db, std::string_view field,
                         absl::FunctionRef<void(NodeId, std::string_view)> visit);

// The GIN store and the BM25 index of a field, built from every live node holding the field as a
// top-level string (whatever its collection), replacing the field's structure (an empty one when
// no node has a text); records the build version. Writes no file: compaction does.
void rebuild_gin_index(Database& db, std::string_view field);
void rebuild_bm25_index(Database& db, std::string_view field);

// For a large batch of puts into an empty database whose one BM25 index waits for the batch's end:
// runs `put_all` (the puts of `pairs`: each pair stored, or a throw, which leaves through here)
// while the index's texts in the pairs are counted on the caller's other CPUs, then installs the
// index of the stored nodes and takes its field out of the deferred work (when the count runs out
// of memory, the rebuild at the batch's end indexes what was stored). The caller's text gives the
// stored member: the put stamps only system members. Returns false, having run nothing, when it
// does not apply.
bool put_batch_beside_bm25_count(Database& db, std::span<const std::array<std::string_view, 2>> pairs,
                                 absl::FunctionRef<void()> put_all);

}  // namespace varnoke
