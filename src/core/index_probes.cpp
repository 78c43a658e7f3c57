#include "core/index_probes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "core/database.h"
#include "core/index_build.h"
#include "core/topology_lookups.h"
#include "storage/field_index_file.h"
#include "storage/topology.h"
#include "text/analyze.h"

namespace varnoke {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Field index file with its in-memory part -------------------------------------------------

using KeyedIds = std::vector<std::pair<ScalarKey, std::vector<NodeId>>>;

// A file entry of a node written or removed since the open: the node map or the removals know better.
bool stale(const Database& db, NodeId id) { return db.nodes().contains(id) || db.topology().removed(id); }

void drop_stale(const Database& db, std::vector<NodeId>& ids) {
  if (db.nodes().empty() && !db.topology().has_removals()) return;
  std::erase_if(ids, [&](NodeId id) { return stale(db, id); });
}

// Appends the in-memory ids of a key to its file ids, each id once (an index rebuilt over every
// member after the open holds file nodes too).
void append_memory_ids(std::vector<NodeId>& ids, IdRange memory) {
  if (memory.empty()) return;
  const absl::flat_hash_set<NodeId> seen(ids.begin(), ids.end());
  for (NodeId id : memory) {
    if (!seen.contains(id)) ids.push_back(id);
  }
}

bool above_upper(const ScalarKey& key, const KeyBound& upper) {
  if (upper.kind == BoundKind::Unbounded) return false;
  const int c = compare_scalar_keys(key.view(), upper.key.view());
  return c > 0 || (c == 0 && upper.kind == BoundKind::Excluded);
}

// The file's live entries within the bounds, keys ascending, until they hold `limit` ids.
KeyedIds file_entries(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper, std::size_t limit) {
  const FieldIndexFile& file = *index.file;
  std::uint64_t i = 0;
  if (lower.kind != BoundKind::Unbounded) {
    const auto [found, at] = file.lower_bound(lower.key.view());
    i = found && lower.kind == BoundKind::Excluded ? at + 1 : at;
  }
  KeyedIds out;
  std::size_t held = 0;
  for (; i < file.count() && held < limit; ++i) {
    ScalarKey key = file.key_at(i);
    if (above_upper(key, upper)) break;
    std::vector<NodeId> ids = file.ids_at(i);
    drop_stale(*index.db, ids);
    held += ids.size();
    if (!ids.empty()) out.emplace_back(std::move(key), std::move(ids));
  }
  return out;
}

// A side of a number range: an open one stops at the end of the numbers.
KeyBound number_side(const KeyBound& bound, double end) {
  return bound.kind == BoundKind::Unbounded ? KeyBound::included(ScalarKey::number(end)) : bound;
}

std::size_t id_total(const KeyedIds& entries) {
  std::size_t total = 0;
  for (const auto& [key, ids] : entries) total += ids.size();
  return total;
}

// The file's entries and the in-memory ones within the bounds, merged by key (file ids first), at
// least as far as the first `limit` ids.
KeyedIds merged_entries(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper, std::size_t limit) {
  KeyedIds file = file_entries(index, lower, upper, limit);
  // Once the file's side holds `limit` ids, memory keys past its last one come after them all.
  const KeyBound memory_upper =
      !file.empty() && id_total(file) >= limit ? KeyBound::included(file.back().first) : upper;
  KeyedIds memory;
  btree_index_visit_range(*index.btree, lower, memory_upper, [&](const ScalarKey& key, IdRange ids) {
    memory.emplace_back(key, std::vector<NodeId>(ids.begin(), ids.end()));
    return true;
  });
  if (memory.empty()) return file;
  KeyedIds out;
  out.reserve(file.size() + memory.size());
  auto a = file.begin(), b = memory.begin();
  while (a != file.end() || b != memory.end()) {
    const int c = a == file.end() ? 1 : b == memory.end() ? -1 : compare_scalar_keys(a->first.view(), b->first.view());
    if (c < 0) {
      out.push_back(std::move(*a++));
    } else if (c > 0) {
      out.push_back(std::move(*b++));
    } else {
      append_memory_ids(a->second, b->second);
      out.push_back(std::move(*a++));
      ++b;
    }
  }
  return out;
}

}  // namespace

std::optional<OrderedIndexRef> ordered_index(const Database& db, std::uint64_t collection_hash,
                                             std::string_view field) {
  const BtreeIndex* btree = db.indexes().btree(collection_hash, field);
  if (btree == nullptr) return std::nullopt;
  OrderedIndexRef ref{btree};
  if (const FieldIndexFile* file = db.indexes().field_index_file(collection_hash, field)) {
    ref.file = file;
    ref.db = &db;
  }
  return ref;
}

bool has_ordered_index(const Database& db, std::uint64_t collection_hash, std::string_view field) {
  return ordered_index(db, collection_hash, field).has_value();
}

IdListView ordered_index_lookup(OrderedIndexRef index, ScalarKeyView key) {
  const IdSequence* ids = btree_index_lookup(*index.btree, key);
  if (index.file == nullptr) {
    if (ids == nullptr) return IdListView();
    return IdListView(IdRange(*ids));
  }
  std::optional<std::vector<NodeId>> found = index.file->lookup(key);
  if (!found && ids == nullptr) return IdListView();
  std::vector<NodeId> out = std::move(found).value_or(std::vector<NodeId>());
  drop_stale(*index.db, out);
  if (ids != nullptr) append_memory_ids(out, *ids);
  return IdListView(std::move(out));
}

std::vector<NodeId> ordered_index_lookup_leading(OrderedIndexRef index, ScalarKeyView key, std::size_t limit) {
  std::vector<NodeId> out;
  const IdSequence* memory = btree_index_lookup(*index.btree, key);
  if (index.file != nullptr) {
    // The file's live ids first; the memory ones only once every file id was read.
    for (NodeId id : index.file->lookup(key).value_or(std::vector<NodeId>())) {
      if (out.size() == limit) return out;
      if (!stale(*index.db, id)) out.push_back(id);
    }
    if (memory == nullptr || out.size() == limit) return out;
    const absl::flat_hash_set<NodeId> seen(out.begin(), out.end());
    for (NodeId id : *memory) {
      if (out.size() == limit) break;
      if (!seen.contains(id)) out.push_back(id);
    }
    return out;
  }
  if (memory == nullptr) return out;
  out.reserve(std::min(limit, memory->size()));
  for (NodeId id : *memory) {
    if (out.size() == limit) break;
    out.push_back(id);
  }
  return out;
}

std::vector<NodeId> ordered_index_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper,
                                        std::size_t limit) {
  if (index.file == nullptr) return btree_index_range(*index.btree, lower, upper, limit);
  std::vector<NodeId> out;
  if (limit == 0) return out;
  for (auto& [key, ids] : merged_entries(index, lower, upper, limit)) out.insert(out.end(), ids.begin(), ids.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {

using ScanVisitor = absl::FunctionRef<bool(const ScalarKey&, IdRange)>;

// Walks the file's live entries at positions [first, last) and the in-memory ones from `memory` to
// `memory_end`, both in the walk's direction, merged by key (file ids first), entry by entry so
// that a visitor that stops early reads no further.
template <class MemoryIt>
void scan_merged(OrderedIndexRef index, bool descending, std::uint64_t first, std::uint64_t last, MemoryIt memory,
                 MemoryIt memory_end, ScanVisitor visit) {
  const FieldIndexFile& file = *index.file;
  const std::uint64_t count = last > first ? last - first : 0;
  for (std::uint64_t done = 0; done < count || memory != memory_end;) {
    if (done == count) {
      if (!visit(memory->first, memory->second)) return;
      ++memory;
      continue;
    }
    const std::uint64_t i = descending ? last - 1 - done : first + done;
    const ScalarKey key = file.key_at(i);
    // Negative: the file entry comes first in the walk's direction; an ended memory side never does.
    int order = -1;
    if (memory != memory_end) {
      order = compare_scalar_keys(key.view(), memory->first.view());
      if (descending) order = -order;
    }
    if (order > 0) {
      if (!visit(memory->first, memory->second)) return;
      ++memory;
      continue;
    }
    std::vector<NodeId> ids = file.ids_at(i);
    drop_stale(*index.db, ids);
    if (order == 0) append_memory_ids(ids, (memory++)->second);
    ++done;
    if (!ids.empty() && !visit(key, ids)) return;
  }
}

// Bounds no key lies within: a lower one above the upper one, or equal ones of which one is excluded.
bool empty_bounds(const KeyBound& lower, const KeyBound& upper) {
  if (lower.kind == BoundKind::Unbounded || upper.kind == BoundKind::Unbounded) return false;
  const int c = compare_scalar_keys(lower.key.view(), upper.key.view());
  return c > 0 || (c == 0 && (lower.kind == BoundKind::Excluded || upper.kind == BoundKind::Excluded));
}

// The file's entry positions within the bounds, [first, last).
std::pair<std::uint64_t, std::uint64_t> file_positions(const FieldIndexFile& file, const KeyBound& lower,
                                                       const KeyBound& upper) {
  std::uint64_t first = 0;
  std::uint64_t last = file.count();
  if (lower.kind != BoundKind::Unbounded) {
    const auto [found, at] = file.lower_bound(lower.key.view());
    first = found && lower.kind == BoundKind::Excluded ? at + 1 : at;
  }
  if (upper.kind != BoundKind::Unbounded) {
    const auto [found, at] = file.lower_bound(upper.key.view());
    last = found && upper.kind == BoundKind::Included ? at + 1 : at;
  }
  return {first, std::max(first, last)};
}

}  // namespace

void ordered_index_visit_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper, bool descending,
                               ScanVisitor visit) {
  if (empty_bounds(lower, upper)) return;
  const auto& memory = index.btree->entries();
  auto first = memory.begin();
  if (lower.kind == BoundKind::Included) first = memory.lower_bound(lower.key.view());
  if (lower.kind == BoundKind::Excluded) first = memory.upper_bound(lower.key.view());
  auto last = memory.end();
  if (upper.kind == BoundKind::Included) last = memory.upper_bound(upper.key.view());
  if (upper.kind == BoundKind::Excluded) last = memory.lower_bound(upper.key.view());
  if (index.file == nullptr) {
    if (descending) {
      for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first); ++it) {
        if (!visit(it->first, it->second)) return;
      }
      return;
    }
    for (auto it = first; it != last; ++it) {
      if (!visit(it->first, it->second)) return;
    }
    return;
  }
  const auto [file_first, file_last] = file_positions(*index.file, lower, upper);
  if (descending) {
    scan_merged(index, true, file_first, file_last, std::make_reverse_iterator(last), std::make_reverse_iterator(first),
                visit);
  } else {
    scan_merged(index, false, file_first, file_last, first, last, visit);
  }
}

void ordered_index_scan_all(OrderedIndexRef index, bool descending, ScanVisitor visit) {
  ordered_index_visit_range(index, KeyBound::unbounded(), KeyBound::unbounded(), descending, visit);
}

void ordered_index_expect_whole_read(OrderedIndexRef index) {
  if (index.file != nullptr) index.file->expect_whole_read();
}

void ordered_index_visit_number_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper,
                                      bool descending, ScanVisitor visit) {
  ordered_index_visit_range(index, number_side(lower, -kInf), number_side(upper, kInf), descending, visit);
}

OrderedIndexShape ordered_index_shape(OrderedIndexRef index) {
  OrderedIndexShape shape;
  std::optional<ScalarKind> first, last;
  if (index.file == nullptr) {
    const auto& entries = index.btree->entries();
    shape.id_count = index.btree->id_count();
    if (entries.empty()) return shape;
    first = entries.begin()->first.kind();
    last = std::prev(entries.end())->first.kind();
  } else {
    ordered_index_expect_whole_read(index);
    ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange ids) {
      if (!first) first = key.kind();
      last = key.kind();
      shape.id_count += ids.size();
      return true;
    });
  }
  if (first && first == last) shape.single_kind = first;
  return shape;
}

std::size_t ordered_index_id_count(OrderedIndexRef index) {
  if (index.file == nullptr) return index.btree->id_count();
  // No file entry is stale and the memory part holds nothing: the file's own count.
  const Database& db = *index.db;
  if (db.nodes().empty() && !db.topology().has_removals() && index.btree->id_count() == 0) {
    return static_cast<std::size_t>(index.file->id_total());
  }
  return ordered_index_shape(index).id_count;
}

bool ordered_index_lists_every_member(const Database& db, std::uint64_t collection_hash, OrderedIndexRef index) {
  const TopologyFiles* files = db.topology().files();
  if (index.file != nullptr && files != nullptr) {
    // The file listed every member the files hold: the live ones are listed still (a written or
    // removed one is the in-memory part's or gone). Of the members written since the open, each in
    // the member list, the in-memory part lists those it holds (a rebuilt one holds file nodes too,
    // which are not counted).
    const std::optional<std::uint64_t> rows = files->collection_row_count(collection_hash);
    if (rows && *rows == index.file->id_total()) {
      const IdSequence* written = db.nodes().members(collection_hash);
      std::size_t listed = 0;
      for (const auto& [key, ids] : index.btree->entries()) {
        for (NodeId id : ids) listed += db.nodes().contains(id) ? 1 : 0;
      }
      return listed == (written != nullptr ? written->size() : 0);
    }
  }
  // The index lists members only: as many ids as the bound on members means it lists every one.
  return ordered_index_id_count(index) == collection_member_bound(db, collection_hash);
}

KeyBound number_key_bound(const std::optional<NumberBound>& bound) {
  if (!bound) return {};
  const ScalarKey key = ScalarKey::number(bound->value.approx);
  return bound->inclusive || may_round(bound->value.approx) ? KeyBound::included(key) : KeyBound::excluded(key);
}

std::vector<NodeId> ordered_index_members_without(const Database& db, std::uint64_t collection_hash,
                                                  OrderedIndexRef index, ScalarKeyView key) {
  const IdListView excluded = ordered_index_lookup(index, key);
  const absl::flat_hash_set<NodeId> drop(excluded.ids().begin(), excluded.ids().end());
  const IdListView members = db.collection_members_of(collection_hash);
  std::vector<NodeId> out;
  out.reserve(members.ids().size());
  for (NodeId id : members.ids()) {
    if (!drop.contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace varnoke
