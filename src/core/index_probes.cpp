#include "core/index_probes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "core/database.h"
#include "core/index_build.h"
#include "plan/number_interval.h"
#include "plan/step.h"
#include "storage/field_index_file.h"
#include "text/analyze.h"

namespace varnoke {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class... Ts>
bool is_any(const Step& step) {
  return (std::holds_alternative<Ts>(step.v) || ...);
}

// A range that admits no number and that later bounds can only narrow: what a NaN bound means.
void make_empty(RangeProbe& probe) {
  probe.lower = KeyBound::excluded(ScalarKey::number(kInf));
  probe.upper = KeyBound::excluded(ScalarKey::number(kInf));
}

// Keeps the tighter of the current lower bound and `x`.
void tighten_lower(RangeProbe& probe, double x, bool inclusive) {
  if (std::isnan(x)) return make_empty(probe);
  KeyBound next = inclusive ? KeyBound::included(ScalarKey::number(x)) : KeyBound::excluded(ScalarKey::number(x));
  if (probe.lower.kind != BoundKind::Unbounded) {
    const int c = compare_scalar_keys(next.key.view(), probe.lower.key.view());
    if (c < 0 || (c == 0 && next.kind == BoundKind::Included)) return;
  }
  probe.lower = std::move(next);
}

// Keeps the tighter of the current upper bound and `y`.
void tighten_upper(RangeProbe& probe, double y, bool inclusive) {
  if (std::isnan(y)) return make_empty(probe);
  KeyBound next = inclusive ? KeyBound::included(ScalarKey::number(y)) : KeyBound::excluded(ScalarKey::number(y));
  if (probe.upper.kind != BoundKind::Unbounded) {
    const int c = compare_scalar_keys(next.key.view(), probe.upper.key.view());
    if (c > 0 || (c == 0 && next.kind == BoundKind::Included)) return;
  }
  probe.upper = std::move(next);
}

// Feeds a range step into the probe; false for a step of another kind.
bool feed_range(RangeProbe& probe, const Step& step) {
  const auto interval = number_interval(step);
  if (!interval) return false;
  if (interval->lower) tighten_lower(probe, interval->lower->value, interval->lower->inclusive);
  if (interval->upper) tighten_upper(probe, interval->upper->value, interval->upper->inclusive);
  return true;
}

const std::string* range_field(const Step& step) {
  const auto interval = number_interval(step);
  return interval ? interval->field : nullptr;
}

// The ids of keys that are numbers within the probe's bounds: an open side stops at the end of
// the numbers instead of running into booleans or strings.
std::vector<NodeId> number_range(OrderedIndexRef index, const RangeProbe& probe) {
  const KeyBound lower = probe.lower.kind == BoundKind::Unbounded ? KeyBound::included(ScalarKey::number(-kInf)) : probe.lower;
  const KeyBound upper = probe.upper.kind == BoundKind::Unbounded ? KeyBound::included(ScalarKey::number(kInf)) : probe.upper;
  return ordered_index_range(index, lower, upper);
}

// Steps after which a condition no longer filters the collection's members alone: sources and
// hops replace the set, Union extends it, VectorNear, Skip and Take pick by position.
bool ends_member_filtering(const Step& step) {
  return is_any<Step::One, Step::Many, Step::Collection, Step::All, Step::Forward, Step::Backward, Step::Hops,
                Step::HopsTyped, Step::Union, Step::VectorNear, Step::Skip, Step::Take>(step);
}

// Steps that leave the node set and its order unchanged (they shape result rows).
bool shapes_rows_only(const Step& step) {
  return is_any<Step::ScoreProject, Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(step);
}

// A key for an equality or inequality answer: null values are left to the per-node test, since the
// Null key also holds nodes that lack the field.
std::optional<ScalarKeyView> answerable_key(const json::Value& value) {
  auto key = scalar_key_view_of(value);
  if (!key || key->kind == ScalarKind::Null) return std::nullopt;
  return key;
}

std::vector<NodeId> ids_under(OrderedIndexRef index, ScalarKeyView key) {
  const IdListView ids = ordered_index_lookup(index, key);
  return std::vector<NodeId>(ids.ids().begin(), ids.ids().end());
}

std::vector<NodeId> members_without(const Database& db, std::uint64_t collection_hash, OrderedIndexRef index,
                                    ScalarKeyView key) {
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

// A range step answered alone or with the first opposite-side range step on the same field among
// `later` (positions from `later_base`).
ScanAnswer answer_range(OrderedIndexRef index, const Step& step, std::size_t position, std::span<const Step> later,
                        std::size_t later_base) {
  RangeProbe probe;
  feed_range(probe, step);
  ScanAnswer answer;
  answer.first_step = position;
  const bool is_lower = is_any<Step::WhereGt, Step::WhereGte>(step);
  const bool is_upper = is_any<Step::WhereLt, Step::WhereLte>(step);
  const std::string& field = *range_field(step);
  for (std::size_t j = 0; (is_lower || is_upper) && j < later.size(); ++j) {
    const Step& other = later[j];
    if (ends_member_filtering(other)) break;
    const bool partner = is_lower ? is_any<Step::WhereLt, Step::WhereLte>(other) : is_any<Step::WhereGt, Step::WhereGte>(other);
    if (!partner || *range_field(other) != field) continue;
    feed_range(probe, other);
    answer.second_step = later_base + j;
    break;
  }
  answer.ids = number_range(index, probe);
  return answer;
}

// Id count and key kinds of a whole index: what decides whether its order is the Sort's.
struct IndexShape {
  std::size_t id_count = 0;
  std::optional<ScalarKind> single_kind;  // none when empty or mixing kinds
};

IndexShape index_shape(OrderedIndexRef index) {
  IndexShape shape;
  std::optional<ScalarKind> first, last;
  if (index.file == nullptr) {
    const auto& entries = index.btree->entries();
    shape.id_count = index.btree->id_count();
    if (entries.empty()) return shape;
    first = entries.begin()->first.kind();
    last = std::prev(entries.end())->first.kind();
  } else {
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

// ---- Field index file with its in-memory part -------------------------------------------------

using KeyedIds = std::vector<std::pair<ScalarKey, std::vector<NodeId>>>;

// A file entry of a node written or removed since the open: the node map or the removals know better.
bool stale(const Database& db, NodeId id) { return db.nodes.contains(id) || db.topology.removed(id); }

void drop_stale(const Database& db, std::vector<NodeId>& ids) {
  if (db.nodes.empty() && !db.topology.has_removals()) return;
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

// The file's live entries within the bounds, keys ascending.
KeyedIds file_entries(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper) {
  const FieldIndexFile& file = *index.file;
  std::uint64_t i = 0;
  if (lower.kind != BoundKind::Unbounded) {
    const auto [found, at] = file.lower_bound(lower.key.view());
    i = found && lower.kind == BoundKind::Excluded ? at + 1 : at;
  }
  KeyedIds out;
  for (; i < file.count(); ++i) {
    ScalarKey key = file.key_at(i);
    if (above_upper(key, upper)) break;
    std::vector<NodeId> ids = file.ids_at(i);
    drop_stale(*index.db, ids);
    if (!ids.empty()) out.emplace_back(std::move(key), std::move(ids));
  }
  return out;
}

// The file's entries and the in-memory ones within the bounds, merged by key (file ids first).
KeyedIds merged_entries(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper) {
  KeyedIds file = file_entries(index, lower, upper);
  KeyedIds memory;
  btree_index_visit_range(*index.btree, lower, upper, [&](const ScalarKey& key, IdRange ids) {
    memory.emplace_back(key, std::vector<NodeId>(ids.begin(), ids.end()));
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

std::optional<OrderedIndexRef> ordered_index(const Database& db, std::uint64_t collection_hash, std::string_view field) {
  const BtreeIndex* btree = db.indexes.btree(collection_hash, field);
  if (btree == nullptr) return std::nullopt;
  OrderedIndexRef ref{btree};
  if (const FieldIndexFile* file = db.indexes.field_index_file(collection_hash, field)) {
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

std::vector<NodeId> ordered_index_range(OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper) {
  if (index.file == nullptr) return btree_index_range(*index.btree, lower, upper);
  std::vector<NodeId> out;
  for (auto& [key, ids] : merged_entries(index, lower, upper)) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

namespace {

using ScanVisitor = absl::FunctionRef<bool(const ScalarKey&, IdRange)>;

// Walks the file's live entries and the in-memory ones merged by key (file ids first), from
// `memory` to `memory_end` and the file in the same direction, entry by entry so that a visitor
// that stops early reads no further.
template <class MemoryIt>
void scan_merged(OrderedIndexRef index, bool descending, MemoryIt memory, MemoryIt memory_end, ScanVisitor visit) {
  const FieldIndexFile& file = *index.file;
  const std::uint64_t count = file.count();
  for (std::uint64_t done = 0; done < count || memory != memory_end;) {
    if (done == count) {
      if (!visit(memory->first, memory->second)) return;
      ++memory;
      continue;
    }
    const std::uint64_t i = descending ? count - 1 - done : done;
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

}  // namespace

void ordered_index_scan_all(OrderedIndexRef index, bool descending, ScanVisitor visit) {
  const auto& memory = index.btree->entries();
  if (index.file == nullptr) {
    if (descending) {
      for (auto it = memory.rbegin(); it != memory.rend(); ++it) {
        if (!visit(it->first, it->second)) return;
      }
      return;
    }
    for (const auto& [key, ids] : memory) {
      if (!visit(key, ids)) return;
    }
    return;
  }
  if (descending) {
    scan_merged(index, true, memory.rbegin(), memory.rend(), visit);
  } else {
    scan_merged(index, false, memory.begin(), memory.end(), visit);
  }
}

std::optional<std::vector<NodeId>> ordered_index_probe(const Database& db, std::uint64_t collection_hash,
                                                       const RangeProbe& probe) {
  const auto index = ordered_index(db, collection_hash, probe.field);
  if (!index) return std::nullopt;
  return number_range(*index, probe);
}

std::optional<WhereAnswer> indexed_where_candidates(const Database& db, std::uint64_t collection_hash,
                                                    std::span<const Step> steps) {
  std::vector<RangeProbe> probes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (const std::string* field = range_field(step)) {
      auto it = std::find_if(probes.begin(), probes.end(), [&](const RangeProbe& p) { return p.field == *field; });
      if (it == probes.end()) it = probes.insert(probes.end(), RangeProbe{*field, {}, {}, {}});
      feed_range(*it, step);
      it->steps.push_back(i);
      continue;
    }
    if (!is_any<Step::WhereEq, Step::WhereNeq, Step::WhereIn, Step::ArrayContains, Step::Like, Step::WhereIsNull,
                Step::WhereNot, Step::WhereOr>(step)) {
      break;
    }
  }
  std::erase_if(probes, [&](const RangeProbe& p) { return !has_ordered_index(db, collection_hash, p.field); });
  if (probes.size() < 2) return std::nullopt;

  std::vector<std::vector<NodeId>> lists;
  lists.reserve(probes.size());
  for (const RangeProbe& probe : probes) {
    auto ids = ordered_index_probe(db, collection_hash, probe);
    if (!ids) return std::nullopt;
    lists.push_back(std::move(*ids));
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });

  absl::flat_hash_set<NodeId> current(lists.front().begin(), lists.front().end());
  for (std::size_t i = 1; i < lists.size() && !current.empty(); ++i) {
    absl::flat_hash_set<NodeId> kept;
    kept.reserve(std::min(current.size(), lists[i].size()));
    for (NodeId id : lists[i]) {
      if (current.contains(id)) kept.insert(id);
    }
    current = std::move(kept);
  }

  WhereAnswer answer;
  answer.ids.assign(current.begin(), current.end());
  for (const RangeProbe& probe : probes) answer.steps.insert(answer.steps.end(), probe.steps.begin(), probe.steps.end());
  return answer;
}

std::optional<ScanAnswer> index_scan_candidates(const Database& db, std::uint64_t collection_hash,
                                                std::span<const Step> steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (ends_member_filtering(step)) return std::nullopt;
    if (auto* eq = std::get_if<Step::WhereEq>(&step.v)) {
      const auto key = answerable_key(eq->value);
      const auto index = key ? ordered_index(db, collection_hash, eq->field) : std::nullopt;
      if (index) return ScanAnswer{ids_under(*index, *key), i, std::nullopt};
      continue;
    }
    if (auto* neq = std::get_if<Step::WhereNeq>(&step.v)) {
      const auto key = answerable_key(neq->value);
      const auto index = key ? ordered_index(db, collection_hash, neq->field) : std::nullopt;
      if (index) return ScanAnswer{members_without(db, collection_hash, *index, *key), i, std::nullopt};
      continue;
    }
    if (const std::string* field = range_field(step)) {
      if (const auto index = ordered_index(db, collection_hash, *field)) {
        return answer_range(*index, step, i, steps.subspan(i + 1), i + 1);
      }
    }
  }
  return std::nullopt;
}

std::optional<InOrderAnswer> ordered_index_in_order_ids(const Database& db, std::uint64_t collection_hash,
                                                        std::span<const Step> steps) {
  std::size_t sort_at = 0;
  while (sort_at < steps.size() && !std::holds_alternative<Step::Sort>(steps[sort_at].v)) {
    if (!shapes_rows_only(steps[sort_at])) return std::nullopt;
    ++sort_at;
  }
  if (sort_at == steps.size()) return std::nullopt;
  const auto& keys = std::get<Step::Sort>(steps[sort_at].v).keys;
  if (keys.size() != 1) return std::nullopt;
  const auto index = ordered_index(db, collection_hash, keys[0].column);
  if (!index) return std::nullopt;

  // Exact only when the index lists every member and its key order is the Sort's value order: one
  // kind of key, and no Null key (it mixes nulls, which sort with everything, and missing fields).
  const IndexShape shape = index_shape(*index);
  const std::size_t members = db.collection_members_of(collection_hash).ids().size();
  if (shape.id_count != members) return std::nullopt;
  if (members > 0 && (!shape.single_kind || *shape.single_kind == ScalarKind::Null)) return std::nullopt;

  std::optional<std::uint64_t> limit;
  for (std::size_t j = sort_at + 1; j < steps.size(); ++j) {
    if (auto* take = std::get_if<Step::Take>(&steps[j].v)) {
      limit = take->count;
      break;
    }
    if (!shapes_rows_only(steps[j])) break;
  }

  InOrderAnswer answer;
  answer.sort_step = sort_at;
  answer.ids.reserve(limit ? std::min<std::uint64_t>(*limit, members) : members);
  if (limit && *limit == 0) return answer;
  ordered_index_scan_all(*index, !keys[0].ascending, [&](const ScalarKey&, IdRange ids) {
    for (NodeId id : ids) {
      answer.ids.push_back(id);
      if (limit && answer.ids.size() >= *limit) return false;
    }
    return true;
  });
  return answer;
}

std::optional<std::vector<NodeId>> trigram_signature_candidates(const Database& db, std::string_view field,
                                                                std::string_view pattern, bool has_limit,
                                                                std::uint64_t limit,
                                                                absl::FunctionRef<bool(NodeId)> matches) {
  const TrigramSignatureSet* found = db.indexes.trigram_signatures(field);
  if (found == nullptr) return std::nullopt;
  const TrigramSignatureSet& set = *found;

  std::array<std::uint64_t, 2> query{};
  for (const std::string& gram : trigram_set(like_pattern_trigrams(pattern))) add_trigram_bit(query, gram);
  std::vector<NodeId> out;
  if (has_limit && limit == 0) return out;
  for (const auto& [id, signature] : set.signatures) {
    if ((query[0] & ~signature[0]) != 0 || (query[1] & ~signature[1]) != 0 || !matches(id)) continue;
    out.push_back(id);
    if (has_limit && out.size() >= limit) break;
  }
  return out;
}

}  // namespace varnoke
