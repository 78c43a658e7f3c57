// The in-memory ordered index of one (collection, field): a balanced tree from ScalarKey, in key
// order, to a non-empty list of node ids. Within a list an id appears once and ids keep the order in
// which they were added; a key is present only while its list holds an id. Adding and removing an
// id cost O(1) in the length of its key's list. Lookups and range scans take borrowed keys and
// allocate nothing but their result.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/functional/function_ref.h"
#include "common/id_sequence.h"
#include "common/node_id.h"
#include "schema/scalar_key.h"

namespace varnoke {

enum class BoundKind : std::uint8_t { Included, Excluded, Unbounded };

// One side of a range: a key that is included, a key that is excluded, or no bound.
struct KeyBound {
  BoundKind kind = BoundKind::Unbounded;
  ScalarKey key;

  static KeyBound included(ScalarKey k) { return {BoundKind::Included, std::move(k)}; }
  static KeyBound excluded(ScalarKey k) { return {BoundKind::Excluded, std::move(k)}; }
  static KeyBound unbounded() { return {}; }
};

class BtreeIndex {
 public:
  using Entries = absl::btree_map<ScalarKey, IdSequence, ScalarKeyLess>;

  // Every (key, ids) entry in ascending key order; iterate backwards for descending order.
  const Entries& entries() const { return entries_; }
  // The number of ids over all keys.
  std::size_t id_count() const { return id_count_; }
  // Gives the spare capacity of every id list back.
  void shrink_to_fit();

  friend void btree_index_add_id(BtreeIndex& index, ScalarKeyView key, NodeId id);
  friend void btree_index_append_id(BtreeIndex& index, ScalarKeyView key, NodeId id);
  friend void btree_index_remove_id(BtreeIndex& index, ScalarKeyView key, NodeId id);
  friend bool btree_index_move_to_end(BtreeIndex& index, ScalarKeyView key, NodeId id);
  friend IdSequence* btree_index_list(BtreeIndex& index, ScalarKeyView key);
  friend bool btree_index_move_within(BtreeIndex& index, IdSequence& list, NodeId id);
  friend BtreeIndex btree_index_from_entries(std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries);

 private:
  IdSequence& list_for(ScalarKeyView key);

  Entries entries_;
  std::size_t id_count_ = 0;
};

// The ids stored under a key equal to `key`, or null.
const IdSequence* btree_index_lookup(const BtreeIndex& index, ScalarKeyView key);

// Appends `id` to the key's list (creating the key); nothing when the list already holds it.
void btree_index_add_id(BtreeIndex& index, ScalarKeyView key, NodeId id);
// Appends without looking for `id`: for callers that know the index cannot hold it (builds, new nodes).
void btree_index_append_id(BtreeIndex& index, ScalarKeyView key, NodeId id);
// Removes every occurrence of `id` from the key's list, and the key when its list empties.
void btree_index_remove_id(BtreeIndex& index, ScalarKeyView key, NodeId id);
// Moves `id` to the end of the key's list, as a removal and an add would (every earlier occurrence
// goes); false, changing nothing, when the list does not hold it.
bool btree_index_move_to_end(BtreeIndex& index, ScalarKeyView key, NodeId id);
// The list under `key`, for a run of moves within it; null when the key is absent. Valid while the
// index gains or loses no key.
IdSequence* btree_index_list(BtreeIndex& index, ScalarKeyView key);
// btree_index_move_to_end within a list btree_index_list gave.
bool btree_index_move_within(BtreeIndex& index, IdSequence& list, NodeId id);

// Visits, in ascending key order, every entry whose key lies within the bounds, until `visit`
// returns false. An unbounded side runs on into the neighbouring kinds (everything above 5 includes
// every string). A lower bound above the upper one, or equal bounds of which one is excluded, visit
// nothing.
void btree_index_visit_range(const BtreeIndex& index, const KeyBound& lower, const KeyBound& upper,
                             absl::FunctionRef<bool(const ScalarKey&, IdRange)> visit);
// The ids of those entries, keys ascending, each key's ids in list order; the first `limit` of them.
std::vector<NodeId> btree_index_range(const BtreeIndex& index, const KeyBound& lower, const KeyBound& upper,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max());

// An index from stored (key, ids) entries. Entries whose keys are equal (after -0.0 is folded into
// 0.0) are merged: the later lists' ids follow the earlier ones, each id once.
BtreeIndex btree_index_from_entries(std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries);

}  // namespace varnoke
