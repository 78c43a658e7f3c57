#include "exec/collection_route.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "common/exact_number.h"
#include "common/flat_table.h"
#include "common/id_sequence.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/index_order.h"
#include "exec/key_lookup.h"
#include "exec/member_places.h"
#include "exec/number_keys.h"
#include "exec/spatial_steps.h"
#include "exec/text_steps.h"
#include "plan/number_interval.h"

namespace varnoke {

namespace {

std::size_t limit_of(const CollectionRoute& route) {
  return route.limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*route.limit, kAllIds)) : kAllIds;
}

// The ids of `ids` whose number of `field` passes `test`, read through the member's kept number
// column: what a route keeps of a key that stands for several numbers.
template <class Test>
std::vector<NodeId> numbers_passing(const Database& db, const std::string& field, std::vector<NodeId> ids,
                                    Test&& test) {
  const NumberKeys numbers = number_keys(db, ids, field);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (!numbers.numbers[k].is_none() && test(numbers.numbers[k])) ids[kept++] = ids[k];
  }
  ids.resize(kept);
  return ids;
}

// The doubles of a range's number bounds that stand for several numbers (key_may_round): a key
// equal to one of them is the only kind whose ids may lie on either side of its bound. A key
// strictly inside the range holds only numbers the range holds.
struct RoundedBounds {
  std::optional<double> lower;
  std::optional<double> upper;

  explicit RoundedBounds(const RangeLookup& range) : lower(rounded(range.lower)), upper(rounded(range.upper)) {}
  bool ties(double x) const { return x == lower || x == upper; }

 private:
  static std::optional<double> rounded(const KeyBound& bound) {
    if (bound.kind == BoundKind::Unbounded || !key_may_round(bound.key.view())) return std::nullopt;
    return bound.key.as_number();
  }
};

// The ids of the range, keys ascending (or descending), each key's ids in stored order; the first
// `limit` of them. A key that stands for several numbers gives them in the value order, and, where
// it is a bound's, only those that pass the range's steps.
std::vector<NodeId> range_ids(const Database& db, const RangeLookup& range, bool descending,
                              std::size_t limit = kAllIds) {
  // Bounds of less than 2^53 in size hold no key that stands for several numbers between them, and
  // two number bounds keep the range within the numbers: the index lists the range as it is.
  const auto small = [](const KeyBound& bound) {
    return bound.kind != BoundKind::Unbounded && bound.key.kind() == ScalarKind::Number &&
           !may_round(bound.key.as_number());
  };
  if (!descending && small(range.lower) && small(range.upper)) {
    return ordered_index_range(range.index, range.lower, range.upper, limit);
  }
  std::vector<NodeId> ids;
  if (limit == 0) return ids;
  const auto take = [&](IdRange listed) {
    for (NodeId id : listed) {
      ids.push_back(id);
      if (ids.size() >= limit) return false;
    }
    return true;
  };
  const std::string& field = *filter_field(*range.steps.front());
  const RoundedBounds rounded(range);
  const auto visit = [&](const ScalarKey& key, IdRange listed) {
    if (key.kind() != ScalarKind::Number || !may_round(key.as_number())) return take(listed);
    if (!rounded.ties(key.as_number())) {
      return listed.size() < 2 ? take(listed) : visit_exact_runs(db, field, key, listed, descending, take);
    }
    const std::vector<NodeId> kept =
        numbers_passing(db, field, std::vector<NodeId>(listed.begin(), listed.end()), [&](const ExactNumber& n) {
          return std::all_of(range.steps.begin(), range.steps.end(),
                             [&](const Step* step) { return number_interval(*step)->holds(n); });
        });
    return visit_exact_runs(db, field, key, IdRange(kept), descending, take);
  };
  ordered_index_visit_number_range(range.index, range.lower, range.upper, descending, visit);
  return ids;
}

// The ids every range holds, intersected shortest list first; no defined order.
std::vector<NodeId> intersection_ids(const Database& db, std::span<const RangeLookup> ranges) {
  std::vector<std::vector<NodeId>> lists;
  lists.reserve(ranges.size());
  for (const RangeLookup& range : ranges) lists.push_back(range_ids(db, range, false));
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });

  absl::flat_hash_set<NodeId> current;
  reserve_whole(current, lists.front().size());
  current.insert(lists.front().begin(), lists.front().end());
  for (std::size_t i = 1; i < lists.size() && !current.empty(); ++i) {
    absl::flat_hash_set<NodeId> kept;
    reserve_whole(kept, std::min(current.size(), lists[i].size()));
    for (NodeId id : lists[i]) {
      if (current.contains(id)) kept.insert(id);
    }
    current = std::move(kept);
  }
  return std::vector<NodeId>(current.begin(), current.end());
}

// The whole index in key order, cut to the route's limit.
std::vector<NodeId> in_order_ids(const Database& db, std::uint64_t collection, const CollectionRoute& route) {
  const std::size_t members = db.collection_members_of(collection).ids().size();
  std::vector<NodeId> ids;
  ids.reserve(route.limit ? std::min<std::uint64_t>(*route.limit, members) : members);
  if (route.limit && *route.limit == 0) return ids;
  std::vector<NodeId> run;
  ordered_index_scan_all(route.index, route.descending, [&](const ScalarKey& key, IdRange listed) {
    return visit_exact_runs(db, *route.field, key, listed, route.descending, [&](IdRange equal) {
      // Equal values in the order the sort keeps them: the collection's.
      run.assign(equal.begin(), equal.end());
      order_as_members(db, collection, run);
      for (NodeId id : run) {
        ids.push_back(id);
        if (route.limit && ids.size() >= *route.limit) return false;
      }
      return true;
    });
  });
  return ids;
}

// The ids stored under `key` that hold one of the route's values: all of them but under a key that
// stands for several numbers.
std::vector<NodeId> key_ids(const Database& db, const CollectionRoute& route, const ScalarKey& key, std::size_t limit) {
  if (!key_may_round(key.view())) return ordered_index_lookup_leading(route.index, key.view(), limit);
  const IdListView listed = ordered_index_lookup(route.index, key.view());
  std::vector<NodeId> ids = numbers_passing(
      db, *route.field, std::vector<NodeId>(listed.ids().begin(), listed.ids().end()), [&](const ExactNumber& n) {
        return std::any_of(route.values.begin(), route.values.end(), [&](const json::Value& value) {
          return value.is_number() && compare_numbers(n, ExactNumber::of(value)) == 0;
        });
      });
  if (ids.size() > limit) ids.resize(limit);
  return ids;
}

// A member list this many times longer than the ids sought is searched by slot instead of read.
constexpr std::size_t kSlotLookupRatio = 8;

// The ids of `found` that are members of the collection, in member order, each as often as the
// members list it. A list held in memory finds each id's slot (ids found in member order, the
// usual case for index rows, need no sort); any other is read whole.
std::vector<NodeId> members_among(const Database& db, std::uint64_t collection, const std::vector<NodeId>& found) {
  const IdSequence* list = db.topology().files() == nullptr ? db.nodes().members(collection) : nullptr;
  if (list != nullptr && found.size() * kSlotLookupRatio < list->size()) {
    std::vector<std::pair<std::size_t, NodeId>> slots;
    slots.reserve(found.size());
    for (NodeId id : found) list->for_each_slot_of(id, [&](std::size_t slot) { slots.emplace_back(slot, id); });
    if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
    // An id found twice gave its slots twice.
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::vector<NodeId> ids;
    ids.reserve(slots.size());
    for (const auto& [slot, id] : slots) ids.push_back(id);
    return ids;
  }
  std::vector<NodeId> ids = collection_members(db, collection);
  retain_in_set(ids, FlatSet<NodeId>(found.begin(), found.end()));
  return ids;
}

// The ids under any of the route's keys, each once, in member order, cut to the route's limit.
std::vector<NodeId> any_key_ids(const Database& db, std::uint64_t collection, const CollectionRoute& route) {
  std::vector<NodeId> ids;
  for (std::size_t k = 0; k < route.keys.size(); ++k) {
    // A key listed twice (IN (1, 1.0)) is looked up once: a node holds one value.
    const ScalarKey& key = route.keys[k];
    const auto same = [&](const ScalarKey& other) { return other == key; };
    if (std::any_of(route.keys.begin(), route.keys.begin() + static_cast<std::ptrdiff_t>(k), same)) continue;
    const std::vector<NodeId> found = key_ids(db, route, key, kAllIds);
    ids.insert(ids.end(), found.begin(), found.end());
  }
  order_as_members(db, collection, ids);
  if (ids.size() > limit_of(route)) ids.resize(limit_of(route));
  return ids;
}

}  // namespace

std::vector<NodeId> collection_members(const Database& db, std::uint64_t collection) {
  const IdListView members = db.collection_members_of(collection);
  return std::vector<NodeId>(members.ids().begin(), members.ids().end());
}

std::vector<NodeId> collection_route_ids(const Database& db, std::uint64_t collection, const CollectionRoute& route,
                                         std::size_t noted_at) {
  switch (route.access) {
    case CollectionAccess::Members: return collection_members(db, collection);
    case CollectionAccess::Nearest:
      return nearest_collection_members(db, *route.grid, collection, route.lat, route.lon, *route.limit);
    case CollectionAccess::Intersection: return intersection_ids(db, route.ranges);
    case CollectionAccess::Equality: return key_ids(db, route, route.key, limit_of(route));
    case CollectionAccess::Inequality:
      return ordered_index_members_without(db, collection, route.index, route.key.view());
    case CollectionAccess::Range: return range_ids(db, route.ranges.front(), route.descending, limit_of(route));
    case CollectionAccess::InOrder: return in_order_ids(db, collection, route);
    case CollectionAccess::Containing:
      return point_containing_members(db, *route.grid, collection, route.lat, route.lon);
    case CollectionAccess::Trigrams:
      return members_among(db, collection, gin_like_candidates(*route.gin, *route.pattern));
    case CollectionAccess::AnyKey: return any_key_ids(db, collection, route);
    case CollectionAccess::Keys: {
      std::optional<std::vector<NodeId>> found =
          route.look_up ? slug_lookup_members(db, collection, route.slug_texts) : std::nullopt;
      IndexUseTrace::note_route(noted_at, found ? RanRoute::KeyLookup : RanRoute::Members);
      return found ? std::move(*found) : collection_members(db, collection);
    }
    case CollectionAccess::NumberColumn: return collection_number_matches(db, collection, *route.number_test);
  }
  return {};
}

}  // namespace varnoke
