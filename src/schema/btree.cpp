/*
 * Keeps the ids, the keys and the total `id_count_` in step while an ordered index is changed one
 * id at a time, scanned by range or built in bulk. Adds reach their list through `list_for`, which
 * may create it empty, so an id has to follow at once. Removals drop a key together with its last
 * id. The bulk build fills the tree directly and sets the count once at the end.
 */
#include "schema/btree.h"

#include <algorithm>
#include <span>

#include "common/slot_room.h"

namespace varnoke {

void BtreeIndex::shrink_to_fit() {
  for (auto& [key, ids] : entries_) ids.shrink_to_fit();
}

// Finds or creates with one search: `lower_bound` lands on the key or on the place where it
// belongs, and that place then serves as the insertion hint. An owned key is made from the
// borrowed one only when it is new.
IdSequence& BtreeIndex::list_for(ScalarKeyView key) {
  auto it = entries_.lower_bound(key);
  if (it == entries_.end() || compare_scalar_keys(it->first.view(), key) != 0) {
    it = entries_.emplace_hint(it, ScalarKey::from_view(key), IdSequence());
  }
  return it->second;
}

const IdSequence* btree_index_lookup(const BtreeIndex& index, ScalarKeyView key) {
  auto it = index.entries().find(key);
  return it == index.entries().end() ? nullptr : &it->second;
}

void btree_index_add_id(BtreeIndex& index, ScalarKeyView key, NodeId id) {
  IdSequence& ids = index.list_for(key);
  // A list just created is empty, so this early return cannot leave behind a key without ids.
  if (ids.contains(id)) return;
  ids.push_back(id);
  ++index.id_count_;
}

void btree_index_append_id(BtreeIndex& index, ScalarKeyView key, NodeId id) {
  index.list_for(key).push_back(id);
  ++index.id_count_;
}

void btree_index_remove_id(BtreeIndex& index, ScalarKeyView key, NodeId id) {
  auto it = index.entries_.find(key);
  if (it == index.entries_.end()) return;
  // `erase` returns how many occurrences went, so an id that was not there takes nothing off the
  // count.
  index.id_count_ -= it->second.erase(id);
  if (it->second.empty()) index.entries_.erase(it);
}

bool btree_index_move_to_end(BtreeIndex& index, ScalarKeyView key, NodeId id) {
  IdSequence* list = btree_index_list(index, key);
  return list != nullptr && btree_index_move_within(index, *list, id);
}

IdSequence* btree_index_list(BtreeIndex& index, ScalarKeyView key) {
  auto it = index.entries_.find(key);
  return it != index.entries_.end() ? &it->second : nullptr;
}

bool btree_index_move_within(BtreeIndex& index, IdSequence& list, NodeId id) {
  const std::size_t held = list.erase(id);
  if (held == 0) return false;
  list.push_back(id);
  // One occurrence came back, so only the surplus leaves the count: with three held two are taken
  // off, with one none.
  index.id_count_ -= held - 1;
  return true;
}

void btree_index_visit_range(const BtreeIndex& index, const KeyBound& lower, const KeyBound& upper,
                             absl::FunctionRef<bool(const ScalarKey&, IdRange)> visit) {
  const auto& entries = index.entries();
  if (lower.kind != BoundKind::Unbounded && upper.kind != BoundKind::Unbounded) {
    // Crossed bounds must stop here. With 5 present and excluded on both sides, `first` would lie
    // after `last`, and the loop, which tests only for inequality, would run past the end.
    const int c = compare_scalar_keys(lower.key.view(), upper.key.view());
    if (c > 0 || (c == 0 && (lower.kind == BoundKind::Excluded || upper.kind == BoundKind::Excluded))) return;
  }
  auto first = entries.begin();
  if (lower.kind == BoundKind::Included) first = entries.lower_bound(lower.key.view());
  if (lower.kind == BoundKind::Excluded) first = entries.upper_bound(lower.key.view());
  auto last = entries.end();
  if (upper.kind == BoundKind::Included) last = entries.upper_bound(upper.key.view());
  if (upper.kind == BoundKind::Excluded) last = entries.lower_bound(upper.key.view());
  for (auto it = first; it != last; ++it) {
    if (!visit(it->first, it->second)) return;
  }
}

std::vector<NodeId> btree_index_range(const BtreeIndex& index, const KeyBound& lower, const KeyBound& upper,
                                      std::size_t limit) {
  std::vector<NodeId> out;
  // The limit is compared after a push, so a limit of zero would never be met in the loop.
  if (limit == 0) return out;
  btree_index_visit_range(index, lower, upper, [&](const ScalarKey&, IdRange ids) {
    for (NodeId id : ids) {
      out.push_back(id);
      if (out.size() == limit) return false;
    }
    return true;
  });
  return out;
}

BtreeIndex btree_index_from_entries(std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries) {
  const auto before = [](const auto& a, const auto& b) {
    return compare_scalar_keys(a.first.view(), b.first.view()) < 0;
  };
  // Entries a snapshot or a build lists come in key order; a stable sort would leave them as they are.
  if (!std::is_sorted(entries.begin(), entries.end(), before)) std::stable_sort(entries.begin(), entries.end(), before);
  // The keys' id lists are carved from one block rather than allocated one by one.
  std::size_t lists = 0;
  std::size_t ids_in_all = 0;
  for (const auto& [key, ids] : entries) {
    lists += ids.empty() ? 0 : 1;
    ids_in_all += ids.size();
  }
  SlotBlock<NodeId> block(lists, ids_in_all);
  BtreeIndex index;
  for (auto& [key, ids] : entries) {
    // Keeps the rule that a stored key has at least one id; such entries were not counted as lists
    // for the block either.
    if (ids.empty()) continue;
    // The entries are sorted by now, so an equal key can only be the last one stored.
    auto last = index.entries_.empty() ? index.entries_.end() : std::prev(index.entries_.end());
    if (last != index.entries_.end() && last->first == key) {
      // Equal keys only arise from folding -0.0 into 0.0 (or a hand-made file): keep every id once.
      IdSequence& kept = last->second;
      for (NodeId id : ids) {
        if (!kept.contains(id)) kept.push_back(id);
      }
      continue;
    }
    const std::span<NodeId> room = block.carve(ids.size());
    std::copy(ids.begin(), ids.end(), room.begin());
    index.entries_.emplace_hint(index.entries_.end(), std::move(key), IdSequence(block, room));
  }
  // Counted from the stored lists, since merging may have dropped ids that the input repeats.
  for (const auto& [key, ids] : index.entries_) index.id_count_ += ids.size();
  return index;
}

}  // namespace varnoke
