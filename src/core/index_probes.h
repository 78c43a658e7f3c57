// Database services that let the step pipeline executor answer the steps after a Collection step
// from ordered indexes instead of filtering every member: access to the index of a (collection,
// field) pair, three candidate finders, and the trigram pre-selection of LIKE candidates.
//
// What an index answer promises:
// - The Null key holds the nodes whose field is null and also those that lack the field, so a
//   lookup of Null is a superset of "field is null": a caller answering an equality on null from
//   ordered_index_lookup must re-test the nodes itself. The finders below never answer a null value.
// - ordered_index_range follows the key order, so an unbounded side runs into neighbouring kinds
//   (everything above 30 includes every string key). ordered_index_probe and the finders use number
//   ranges only: a numeric condition never picks up strings, booleans or nulls.
// - Every step a finder reports as answered holds, exactly, for every id it returns, and for no
//   other member of the collection; the executor may skip those steps. The id order is the finder's
//   own (key order for ranges, stored order for equality, unspecified for an intersection).
// - The in-order listing answers only when it equals what the Sort step would produce: every member
//   is in the index, all keys are of one kind (and none is Null), and no step before the Sort
//   changes the set or its order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/id_sequence.h"
#include "core/node_data.h"
#include "schema/btree.h"

namespace varnoke {

class Database;
class FieldIndexFile;
struct Step;

// The ordered index that serves a (collection hash, field) pair. In paged mode an index may also
// have a field index file: the file holds the entries as of the last compaction, `btree` those of
// the nodes written since the open, and the file's entries of nodes written or removed since then
// are stale. The lookups below merge both; `btree` alone then is only the newer part.
struct OrderedIndexRef {
  const BtreeIndex* btree = nullptr;
  const FieldIndexFile* file = nullptr;
  const Database* db = nullptr;  // with `file`: tells which file entries are stale
};

std::optional<OrderedIndexRef> ordered_index(const Database& db, std::uint64_t collection_hash, std::string_view field);
bool has_ordered_index(const Database& db, std::uint64_t collection_hash, std::string_view field);

// The ids stored under `key` (borrowed from a btree alone; valid until the index changes), or none
// when absent.
IdListView ordered_index_lookup(OrderedIndexRef index, ScalarKeyView key);
// Ids of every key within the bounds, keys ascending, each key's ids in stored order.
std::vector<NodeId> ordered_index_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper);
// Visits every (key, ids) entry, keys ascending or descending, each key's ids in stored order in
// both directions, until `visit` returns false.
void ordered_index_scan_all(OrderedIndexRef index, bool descending,
                            absl::FunctionRef<bool(const ScalarKey&, IdRange)> visit);

// Bounds on one field collected from range steps; each bound is a Number key. A new probe is
// unbounded on both sides. `steps` are the positions of the steps that contributed.
struct RangeProbe {
  std::string field;
  KeyBound lower;
  KeyBound upper;
  std::vector<std::size_t> steps;
};

// The ids whose field holds a number within the probe's bounds, keys ascending; none when the
// field has no ordered index.
std::optional<std::vector<NodeId>> ordered_index_probe(const Database& db, std::uint64_t collection_hash,
                                                       const RangeProbe& probe);

// Positions count from 0 at the first step after the Collection step.
struct WhereAnswer {
  std::vector<NodeId> ids;          // no defined order
  std::vector<std::size_t> steps;   // every answered step
};
struct ScanAnswer {
  std::vector<NodeId> ids;
  std::size_t first_step = 0;
  std::optional<std::size_t> second_step;  // a range partner answered together with the first
};
struct InOrderAnswer {
  std::vector<NodeId> ids;  // in the Sort's order
  std::size_t sort_step = 0;
};

// Range conditions on two or more indexed fields within the leading run of filter steps,
// intersected shortest list first. Two bounds on one side of a field keep the tighter one.
std::optional<WhereAnswer> indexed_where_candidates(const Database& db, std::uint64_t collection_hash,
                                                    std::span<const Step> steps);
// The first equality, inequality or range step on an indexed field (with its opposite-side range
// partner on the same field), looking no further than the first step that replaces, extends or
// pages the set (a source, a hop, Union, VectorNear, Skip, Take). Equality and inequality on null
// are not answered.
std::optional<ScanAnswer> index_scan_candidates(const Database& db, std::uint64_t collection_hash,
                                                std::span<const Step> steps);
// The collection listed in the order of a single-key Sort on an indexed field, cut to the count of
// a Take that follows the Sort with only row-shaping steps between them.
std::optional<InOrderAnswer> ordered_index_in_order_ids(const Database& db, std::uint64_t collection_hash,
                                                        std::span<const Step> steps);

// LIKE pre-selection: the nodes whose trigram signature under `field` holds every trigram of the
// pattern (every node of the field when the pattern has no trigram) and that `matches` accepts,
// in the signature map's order. Signatures only narrow the nodes `matches` tests; with a limit the
// walk stops once `limit` nodes were accepted, without one it takes them all. None when the field
// has no signatures.
std::optional<std::vector<NodeId>> trigram_signature_candidates(const Database& db, std::string_view field,
                                                                std::string_view pattern, bool has_limit,
                                                                std::uint64_t limit,
                                                                absl::FunctionRef<bool(NodeId)> matches);

}  // namespace varnoke
