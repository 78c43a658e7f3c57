// Lookups in the ordered indexes for the readers above core: by key, by key range, by number
// range, every key in order, the members outside one key, and an index's shape. Which index serves
// a query step is chosen in exec/access_path.
//
// What an index answer promises:
// - The Null key holds the nodes whose field is null and also those that lack the field, so a
//   lookup of Null is a superset of "field is null": a caller answering an equality on null from
//   ordered_index_lookup must re-test the nodes itself.
// - ordered_index_range follows the key order, so an unbounded side runs into neighbouring kinds
//   (everything above 30 includes every string key). ordered_index_visit_number_range stays within
//   the numbers: it never picks up strings, booleans or nulls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/id_sequence.h"
#include "core/node_data.h"
#include "plan/number_interval.h"
#include "schema/btree.h"

namespace varnoke {

class Database;
class FieldIndexFile;

inline constexpr std::size_t kAllIds = std::numeric_limits<std::size_t>::max();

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
// The first `limit` ids of ordered_index_lookup, reading no further into the key's ids.
std::vector<NodeId> ordered_index_lookup_leading(OrderedIndexRef index, ScalarKeyView key, std::size_t limit);
// Ids of every key within the bounds, keys ascending, each key's ids in stored order; the first
// `limit` of them.
std::vector<NodeId> ordered_index_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper,
                                        std::size_t limit = kAllIds);
// Visits every (key, ids) entry, keys ascending or descending, each key's ids in stored order in
// both directions, until `visit` returns false.
void ordered_index_scan_all(OrderedIndexRef index, bool descending,
                            absl::FunctionRef<bool(const ScalarKey&, IdRange)> visit);
// Before a walk that reads every entry (one that never stops early): a field index file is compared
// as a whole now rather than checked entry by entry first (FieldIndexFile::expect_whole_read).
void ordered_index_expect_whole_read(OrderedIndexRef index);
// The same for the entries within the bounds (an unbounded side runs on into the neighbouring
// kinds, as ordered_index_range does). Ascending, the ids come as ordered_index_range lists them.
void ordered_index_visit_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper, bool descending,
                               absl::FunctionRef<bool(const ScalarKey&, IdRange)> visit);
// The same within the numbers (each bound a Number key or unbounded): an open side stops at the end
// of the numbers.
void ordered_index_visit_number_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper,
                                      bool descending, absl::FunctionRef<bool(const ScalarKey&, IdRange)> visit);

// The key bound of a number bound: none for an open side; a bound of 2^53 or more in size is
// included, as its key also stands for numbers beyond the bound, which the caller tells apart.
KeyBound number_key_bound(const std::optional<NumberBound>& bound);

// The collection's members, in member order, that the index does not store under `key`.
std::vector<NodeId> ordered_index_members_without(const Database& db, std::uint64_t collection_hash,
                                                  OrderedIndexRef index, ScalarKeyView key);

// Id count and key kinds of a whole index: what decides whether its key order is a sort's order.
struct OrderedIndexShape {
  std::size_t id_count = 0;
  std::optional<ScalarKind> single_kind;  // none when empty or mixing kinds
};
OrderedIndexShape ordered_index_shape(OrderedIndexRef index);
// The id count of the shape, without reading the ids where nothing was written or removed since a
// paged open.
std::size_t ordered_index_id_count(OrderedIndexRef index);
// Whether the index lists every member of the collection: none holds an array or an object there.
// With a field index file that listed every member the files hold, told from the in-memory part
// alone, without reading the file's entries.
bool ordered_index_lists_every_member(const Database& db, std::uint64_t collection_hash, OrderedIndexRef index);

}  // namespace varnoke
