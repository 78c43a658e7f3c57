// The HNSW building blocks shared by the graph operations: the visited set and the other per-thread
// buffers, the per-level search, the neighbour selection, the insert and the k-nearest search. The
// candidate order and its heaps are in hnsw_heap.h. Each is a template over the distance (one
// instantiation per metric) and over the vector source, which lends a node's vector in place:
// `std::optional<std::span<const float>> lend(NodeId) const`, and says with
// `std::uint64_t lend_generation() const` when views lent earlier may have gone stale (the table
// caches them per slot) and with `std::uint64_t content_generation() const` when an id's vector may
// have changed (the level-0 rows keep distances). Included only by the vector subsystem's own
// sources.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/prefetch.h"
#include "vector/distance.h"
#include "vector/distance_from.h"
#include "vector/hnsw.h"
#include "vector/hnsw_heap.h"
#include "vector/visited_stamps.h"

namespace varnoke::hnsw_detail {

// Buffers reused by the operations of one thread, so that none allocates once they have grown.
struct Scratch {
  VisitedStamps visited;
  // The vectors of one batch of distances, with their ids and slots, the distances measured and,
  // for Cosine, the roots of their squared norms learnt on the way.
  std::vector<NodeId> pending_ids;
  std::vector<HnswSlot> pending_slots;
  std::vector<FloatSpan> pending_vectors;
  std::vector<float> pending_distances;
  std::vector<float> pending_roots;
  CandidateHeap<NearerOnTop> candidates;
  CandidateHeap<FartherOnTop> results;
  // The selection's kept vectors and, for Cosine, the roots of their squared norms.
  std::vector<FloatSpan> kept_vectors;
  std::vector<float> kept_roots;
  std::vector<std::size_t> discarded;
  // Per examined candidate of the last selection, in candidate order: the position of the kept
  // candidate found strictly nearer to it, or kNone when it was kept.
  std::vector<std::size_t> dominators;
  // The memo of a level-0 row being built or shrunk (distances and marks); for a shrink from the
  // memo, the slots kept, those of them the last selection did not keep (with vectors and roots),
  // and the entries discarded with the kept slot nearer to them.
  std::vector<float> row_distances;
  std::vector<HnswSlot> row_marks;
  std::vector<HnswSlot> kept_slots;
  std::vector<FloatSpan> fresh_vectors;
  std::vector<float> fresh_roots;
  std::vector<HnswSlot> fresh_slots;
  std::vector<std::pair<std::size_t, HnswSlot>> dominated;
  // Lists of the insert and the k-nearest search.
  std::vector<SlotCandidate> found;
  std::vector<SlotCandidate> sort_buffer;
  // The k-nearest search's level-0 answer in distance order, before its ids are read.
  std::vector<SearchEntry> nearest;
  std::vector<SearchEntry> nearest_buffer;
  std::vector<std::uint64_t> sort_keys;
  std::vector<std::uint64_t> merge_keys;
  std::vector<std::size_t> order;
  std::vector<SlotCandidate> pairs;
  std::vector<FloatSpan> pair_vectors;
  std::vector<float> pair_roots;
  std::vector<std::size_t> picked;
  std::vector<std::size_t> pruned;
  std::vector<HnswSlot> selected;
  std::vector<float> selected_distances;
  std::vector<HnswSlot> grown;
  std::vector<float> grown_distances;
  std::vector<HnswSlot> grown_marks;
  std::vector<HnswSlot> shrunk;

  // The pending entries in use are the first `pending`; the buffers only grow.
  std::size_t pending = 0;
  // Empties the batch and makes room for `count` entries.
  void start_pending(std::size_t count) {
    pending = 0;
    if (pending_ids.size() < count) {
      pending_ids.resize(count);
      pending_slots.resize(count);
      pending_vectors.resize(count);
      pending_distances.resize(count);
      pending_roots.resize(count);
    }
  }
  void add_pending(NodeId id, HnswSlot slot, FloatSpan v) {
    pending_ids[pending] = id;
    pending_slots[pending] = slot;
    pending_vectors[pending] = v;
    ++pending;
  }
  std::span<const FloatSpan> pending_span() const { return {pending_vectors.data(), pending}; }
  // Measures every pending vector.
  template <class Dist>
  void measure_pending(const DistanceFrom<Dist>& from) {
    if constexpr (DistanceFrom<Dist>::kCosine) {
      std::fill_n(pending_roots.begin(), pending, kUnknownRoot);
      from.measure(pending_span(), pending_distances.data(), pending_roots.data());
    } else {
      from.measure(pending_span(), pending_distances.data());
    }
  }
  // The same with the norm roots the table remembers for the pending slots, and remembering the
  // roots learnt.
  template <class Dist>
  void measure_pending(const DistanceFrom<Dist>& from, const HnswTable& table) {
    if constexpr (DistanceFrom<Dist>::kCosine) {
      for (std::size_t i = 0; i < pending; ++i) pending_roots[i] = table.cached_root(pending_slots[i]);
      from.measure(pending_span(), pending_distances.data(), pending_roots.data());
      for (std::size_t i = 0; i < pending; ++i) table.set_cached_root(pending_slots[i], pending_roots[i]);
    } else {
      measure_pending(from);
    }
  }
};

inline Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Asks for the cache lines of a vector about to be measured (those of its first kilobyte, the last
// one too when the vector does not start on a line; the hardware streams the rest of a longer one).
[[gnu::always_inline]] inline void prefetch_vector(std::span<const float> v) {
  prefetch_lines(v.data(), std::min<std::size_t>(v.size_bytes(), 1024));
}

// Stable sort by ascending distance only; a NaN distance is never smaller.
// Entries with anything riding along keep to the same order, since the steps depend only on the
// comparisons (which matters with NaN distances, where different stable sorts may differ).
template <class Entry, class Distance>
void sort_by_distance(std::vector<Entry>& list, Distance distance) {
  auto less = [&](const Entry& a, const Entry& b) { return distance(a) < distance(b); };
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      Entry item = list[i];
      std::size_t j = i;
      for (; j > 0 && less(item, list[j - 1]); --j) list[j] = list[j - 1];
      list[j] = item;
    }
  } else {
    std::stable_sort(list.begin(), list.end(), less);
  }
}

inline void sort_by_distance(std::vector<SlotCandidate>& list) {
  sort_by_distance(list, [](const SlotCandidate& c) { return c.distance; });
}

// The same order without allocating: with no NaN distance the order is a strict weak one, where
// every stable sort gives the one result, so a merge sort through `buffer` serves.
template <class Entry>
void sort_by_distance(std::vector<Entry>& list, std::vector<Entry>& buffer) {
  const bool has_nan = std::any_of(list.begin(), list.end(), [](const Entry& c) { return c.distance != c.distance; });
  if (list.size() <= 20 || has_nan) return sort_by_distance(list, [](const Entry& c) { return c.distance; });
  const std::size_t n = list.size();
  buffer.resize(n);
  Entry* from = list.data();
  Entry* to = buffer.data();
  // Runs of eight by insertion, then merges of doubling width; ties keep the left run's entry first.
  for (std::size_t start = 0; start < n; start += 8) {
    const std::size_t end = std::min(start + 8, n);
    for (std::size_t i = start + 1; i < end; ++i) {
      const Entry item = from[i];
      std::size_t j = i;
      for (; j > start && item.distance < from[j - 1].distance; --j) from[j] = from[j - 1];
      from[j] = item;
    }
  }
  for (std::size_t width = 8; width < n; width *= 2) {
    for (std::size_t left = 0; left < n; left += 2 * width) {
      const std::size_t mid = std::min(left + width, n), right = std::min(left + 2 * width, n);
      std::size_t i = left, j = mid, k = left;
      while (i < mid && j < right) to[k++] = from[j].distance < from[i].distance ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < right) to[k++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != list.data()) std::copy(from, from + n, list.data());
}

// The first entry of `list` unless a later one is strictly nearer; null for an empty list.
inline const SlotCandidate* nearest_entry(const std::vector<SlotCandidate>& list) {
  if (list.empty()) return nullptr;
  const SlotCandidate* best = &list.front();
  for (const SlotCandidate& c : list) {
    if (c.distance < best->distance) best = &c;
  }
  return best;
}

// The id of nearest_entry(list); `fallback` for an empty list.
inline NodeId nearest_of(const std::vector<SlotCandidate>& list, NodeId fallback) {
  const SlotCandidate* best = nearest_entry(list);
  return best != nullptr ? best->id : fallback;
}

inline float infinity_if_empty(const CandidateHeap<FartherOnTop>& results) {
  return results.empty() ? std::numeric_limits<float>::infinity() : results.top().distance;
}

// `entry` measured from the query held by `dist`, with its slot (kNoSlot for an entry outside the
// table, which a loaded graph may name); none when the source lends it no vector.
template <class Dist, class Source>
std::optional<SlotCandidate> measured_entry(const HnswTable& table, const DistanceFrom<Dist>& dist, NodeId entry,
                                            const Source& source) {
  auto entry_vector = source.lend(entry);
  if (!entry_vector) return std::nullopt;
  return SlotCandidate{entry, nan_as_farthest(dist(*entry_vector)), table.find(entry)};
}

template <class Dist, class Source>
void search_layer_from(const HnswTable& table, const DistanceFrom<Dist>& dist, SlotCandidate first, std::uint64_t ef,
                       std::uint64_t level, const Source& source, Scratch& s, std::vector<SlotCandidate>& out);

// The search of one level from `entry`, measuring from the query held by `dist`. An entry outside
// the table is found alone.
template <class Dist, class Source>
void search_layer(const HnswTable& table, const DistanceFrom<Dist>& dist, NodeId entry, std::uint64_t ef,
                  std::uint64_t level, const Source& source, Scratch& s, std::vector<SlotCandidate>& out) {
  out.clear();
  const std::optional<SlotCandidate> first = measured_entry(table, dist, entry, source);
  if (!first) return;
  if (first->slot == HnswTable::kNoSlot) {
    out.push_back(*first);
    return;
  }
  search_layer_from(table, dist, *first, ef, level, source, s, out);
}

// Moves the pending entries a level search may still take to the front, in order, and returns how
// many. Once the results hold `ef` entries their farthest only comes nearer while a batch is taken,
// so an entry not nearer than it now is never taken; which are is not predictable, so the test makes
// no branch. With room left in the results every entry stays.
inline std::size_t keep_nearer_than_results(Scratch& s, std::uint64_t ef) {
  if (s.results.size() < ef) return s.pending;
  const float bound = infinity_if_empty(s.results);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.pending; ++i) {
    const float d = nan_as_farthest(s.pending_distances[i]);
    s.pending_distances[kept] = d;
    s.pending_slots[kept] = s.pending_slots[i];
    kept += d < bound;
  }
  return kept;
}

// The level's search from an entry of the table already measured (its distance as the search ranks
// it), leaving the nearest found in s.results.
template <class Dist, class Source>
void expand_layer(const HnswTable& table, const DistanceFrom<Dist>& dist, SearchEntry first, std::uint64_t ef,
                  std::uint64_t level, const Source& source, Scratch& s) {
  const std::uint64_t generation = source.lend_generation();
  s.visited.reset(table.slot_count());
  s.candidates.reset(NearerOnTop{&table});
  s.results.reset(FartherOnTop{&table});
  s.visited.insert(first.slot);
  s.candidates.push(first);
  s.results.push(first);

  while (auto c = s.candidates.pop()) {
    if (c->distance > infinity_if_empty(s.results) && s.results.size() >= ef) break;
    // A ghost's level-0 list is empty, so only the upper levels need the node's height.
    if (level > 0 && level >= table.levels(c->slot)) continue;
    // Lend and prefetch the unvisited neighbours' vectors, measure them together, then take them
    // in list order.
    const std::span<const HnswSlot> list = table.list(c->slot, level);
    // The next candidate's row, likely the next one read.
    if (!s.candidates.empty() && level == 0) table.prefetch_row(s.candidates.top().slot);
    for (HnswSlot e : list) s.visited.prefetch(e);
    // The unvisited ones, their vectors asked for before any is read.
    s.start_pending(list.size());
    const std::size_t unvisited = s.visited.insert_new(list, s.pending_slots.data());
    for (std::size_t i = 0; i < unvisited; ++i) {
      const HnswSlot e = s.pending_slots[i];
      auto e_vector = table.lend(e, source, generation);
      if (!e_vector) continue;
      prefetch_vector(*e_vector);
      s.pending_slots[s.pending] = e;
      s.pending_vectors[s.pending++] = *e_vector;
    }
    s.measure_pending(dist, table);
    const std::size_t nearer = keep_nearer_than_results(s, ef);
    for (std::size_t i = 0; i < nearer; ++i) {
      const float d = nan_as_farthest(s.pending_distances[i]);
      if (d < infinity_if_empty(s.results) || s.results.size() < ef) {
        const bool full = s.results.size() >= ef;
        const SearchEntry e{d, s.pending_slots[i]};
        // Its row, read when it is taken from the candidates (most are).
        if (level == 0) table.prefetch_row(e.slot);
        s.candidates.push(e);
        s.results.push(e);
        if (full) s.results.pop();
      }
    }
  }
}

// search_layer() from an entry of the table already measured.
template <class Dist, class Source>
void search_layer_from(const HnswTable& table, const DistanceFrom<Dist>& dist, SlotCandidate first, std::uint64_t ef,
                       std::uint64_t level, const Source& source, Scratch& s, std::vector<SlotCandidate>& out) {
  out.clear();
  expand_layer(table, dist, {first.distance, first.slot}, ef, level, source, s);
  for (const SearchEntry& e : s.results.storage()) out.push_back({table.id(e.slot), e.distance, e.slot});
  sort_by_distance(out, s.sort_buffer);
}

inline constexpr std::size_t kNone = SIZE_MAX;

// The position in `kept` of the first kept vector strictly nearer to the candidate than its distance
// to the base, or kNone. The kept vectors are measured four at a time; the answer is that of
// comparing them one by one.
template <class Dist>
std::size_t first_nearer(const DistanceFrom<Dist>& from_candidate, float base_distance, std::span<const FloatSpan> kept,
                         float* roots) {
  float d[4];
  for (std::size_t i = 0; i < kept.size(); i += 4) {
    const std::span<const FloatSpan> group = kept.subspan(i, std::min<std::size_t>(4, kept.size() - i));
    from_candidate.measure(group, d, roots + i);
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (d[k] < base_distance) return i + k;
    }
  }
  return kNone;
}

// Candidates given as a span, their vectors lent by the source or passed along.
template <class Entry, class Source>
struct SpanCandidates {
  std::span<const Entry> entries;
  const Source& source;
  std::span<const FloatSpan> vectors;  // empty: lend from the source
  std::span<const float> roots;        // Cosine: each vector's norm root, or empty

  std::size_t size() const { return entries.size(); }
  float distance(std::size_t i) const { return entries[i].distance; }
  std::optional<FloatSpan> lend(std::size_t i) const {
    return vectors.empty() ? source.lend(entries[i].id) : std::optional<FloatSpan>(vectors[i]);
  }
  float root(std::size_t i) const { return roots.empty() ? kUnknownRoot : roots[i]; }
  void learn(std::size_t, float) const {}
};

// Candidates of the node table (a slot of kNoSlot is lent by id), vectors and roots through its cache.
template <class Source>
struct TableCandidates {
  std::span<const SlotCandidate> entries;
  const HnswTable& table;
  const Source& source;
  std::uint64_t generation;

  std::size_t size() const { return entries.size(); }
  float distance(std::size_t i) const { return entries[i].distance; }
  std::optional<FloatSpan> lend(std::size_t i) const {
    const SlotCandidate& c = entries[i];
    return c.slot == HnswTable::kNoSlot ? source.lend(c.id) : table.lend(c.slot, source, generation);
  }
  float root(std::size_t i) const {
    return entries[i].slot == HnswTable::kNoSlot ? kUnknownRoot : table.cached_root(entries[i].slot);
  }
  void learn(std::size_t i, float root) const {
    if (entries[i].slot != HnswTable::kNoSlot) table.set_cached_root(entries[i].slot, root);
  }
};

// The selection, as positions in the candidates (sorted by ascending distance to the base). For each
// candidate examined, s.dominators[i] receives the position of the kept candidate found strictly
// nearer to it (kNone when it was kept); with at most max_count candidates nothing is examined.
template <class Dist, class Candidates>
void select_from(const Candidates& candidates, std::uint64_t max_count, Scratch& s, std::vector<std::size_t>& out) {
  out.clear();
  if (candidates.size() <= max_count) {
    for (std::size_t i = 0; i < candidates.size(); ++i) out.push_back(i);
    return;
  }
  s.kept_vectors.clear();
  s.kept_roots.clear();
  s.discarded.clear();
  s.dominators.assign(candidates.size(), kNone);
  for (std::size_t i = 0; i < candidates.size() && out.size() < max_count; ++i) {
    auto c_vector = candidates.lend(i);
    if (!c_vector) continue;
    const DistanceFrom<Dist> from_candidate(*c_vector, candidates.root(i));
    if constexpr (DistanceFrom<Dist>::kCosine) candidates.learn(i, from_candidate.root());
    const std::size_t nearer =
        first_nearer(from_candidate, candidates.distance(i), s.kept_vectors, s.kept_roots.data());
    if (nearer == kNone) {
      out.push_back(i);
      s.kept_vectors.push_back(*c_vector);
      s.kept_roots.push_back(from_candidate.root());
    } else {
      s.dominators[i] = out[nearer];
      s.discarded.push_back(i);
    }
  }
  for (std::size_t i : s.discarded) {
    if (out.size() >= max_count) break;
    out.push_back(i);
  }
}

// The selection over a span of candidates, as positions. `vectors`, when not empty, holds each
// candidate's vector as the source lends it (spares the lookups); for Cosine `roots`, when not
// empty, gives the root of each candidate's squared norm over its whole length (or kUnknownRoot).
template <class Dist, class Entry, class Source>
void select_neighbors(std::span<const Entry> candidates, std::uint64_t max_count, const Source& source, Scratch& s,
                      std::vector<std::size_t>& out, std::span<const FloatSpan> vectors = {},
                      std::span<const float> roots = {}) {
  select_from<Dist>(SpanCandidates<Entry, Source>{candidates, source, vectors, roots}, max_count, s, out);
}

// True when the distances are strictly increasing: no NaN and no ties, so that every sort gives
// this one order and a selection's outcome depends only on which entries take part.
template <class Distance>
bool strictly_ordered(std::size_t count, Distance distance) {
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (!(distance(i) < distance(i + 1))) return false;
  }
  return count == 0 || distance(0) == distance(0);
}

// The level-0 memo of a selection's outcome `picked` over `candidates` (sorted by distance):
// distances, and marks when the selection examined them in an order no sort can change.
inline void memo_of_selection(std::span<const SlotCandidate> candidates, const std::vector<std::size_t>& picked,
                              bool examined, Scratch& s) {
  const bool marked =
      examined && strictly_ordered(candidates.size(), [&](std::size_t i) { return candidates[i].distance; });
  s.row_distances.clear();
  s.row_marks.clear();
  for (std::size_t i : picked) {
    s.row_distances.push_back(candidates[i].distance);
    HnswSlot mark = HnswTable::kUnknownMark;
    if (marked) {
      const std::size_t by = s.dominators[i];
      if (by == kNone) {
        mark = HnswTable::kKeptMark;
      } else if (candidates[by].slot != HnswTable::kNoSlot) {
        mark = candidates[by].slot;
      }
    }
    s.row_marks.push_back(mark);
  }
}

// Shrinks `list`, the neighbours of `owner`, to `max_count` by the selection heuristic; slots
// without a vector leave the list. Fills the level-0 memo of the result (s.row_distances and
// s.row_marks) and says whether it holds: not when the owner has no vector.
template <class Dist, class Source>
bool prune_neighbors(const HnswTable& table, HnswSlot owner, std::vector<HnswSlot>& list, std::uint64_t max_count,
                     const Source& source, std::uint64_t generation, Scratch& s) {
  const auto owner_vector = table.lend(owner, source, generation);
  s.start_pending(list.size());
  for (HnswSlot slot : list) {
    if (auto v = table.lend(slot, source, generation)) {
      prefetch_vector(*v);
      s.add_pending(table.id(slot), slot, *v);
    }
  }
  s.measure_pending(DistanceFrom<Dist>(owner_vector.value_or(FloatSpan())));
  // Sorting positions takes the same steps as sorting the entries would.
  s.order.resize(s.pending);
  for (std::size_t i = 0; i < s.order.size(); ++i) s.order[i] = i;
  sort_by_distance(s.order, [&s](std::size_t i) { return s.pending_distances[i]; });
  s.pairs.clear();
  s.pair_vectors.clear();
  s.pair_roots.clear();
  for (std::size_t i : s.order) {
    s.pairs.push_back({s.pending_ids[i], s.pending_distances[i], s.pending_slots[i]});
    s.pair_vectors.push_back(s.pending_vectors[i]);
    // The roots the owner's distances learnt spare the selection taking the norms again.
    if constexpr (DistanceFrom<Dist>::kCosine) s.pair_roots.push_back(s.pending_roots[i]);
  }
  select_neighbors<Dist, SlotCandidate>(s.pairs, max_count, source, s, s.pruned, s.pair_vectors, s.pair_roots);
  list.clear();
  for (std::size_t i : s.pruned) list.push_back(s.pairs[i].slot);
  memo_of_selection(s.pairs, s.pruned, s.pairs.size() > max_count, s);
  return owner_vector.has_value();
}

// Keys that sort as the distances do (and by position among equal ones).
inline std::uint64_t order_key(float distance, std::size_t i) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(distance);
  const std::uint32_t ordered = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return (std::uint64_t{ordered} << 32) | i;
}

// Sorts `keys`, mostly a few ascending runs (the entries kept, those filled up, the new one), by
// merging each run into the sorted part before it; `merged` is scratch room.
inline void sort_ascending_runs(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& merged) {
  merged.resize(keys.size());
  std::size_t sorted = 1;
  while (sorted < keys.size()) {
    std::size_t end = sorted + 1;
    while (end < keys.size() && keys[end - 1] < keys[end]) ++end;
    if (keys[sorted - 1] > keys[sorted]) {
      std::merge(keys.begin(), keys.begin() + sorted, keys.begin() + sorted, keys.begin() + end, merged.begin());
      std::copy(merged.begin(), merged.begin() + end, keys.begin());
    }
    sorted = end;
  }
}

// Shrinks the level-0 row `list` of a node to `max_count` as prune_neighbors would, from the row's
// memo (`distances` to the owner and `marks`, taken under the current generation, so every entry
// still has its vector). The selection's decisions only depend on which entries take part, so those
// of the memo stand: an entry kept last time was clear of every entry kept then and needs measuring
// only against entries kept now that were not; an entry discarded for an entry kept again stays
// discarded. Returns false, changing nothing, when the distances are not strictly ordered (ties or
// NaN, where the order of the list itself decides).
template <class Dist, class Source>
bool prune_row(const HnswTable& table, std::vector<HnswSlot>& list, const std::vector<float>& distances,
               const std::vector<HnswSlot>& marks, std::uint64_t max_count, const Source& source,
               std::uint64_t generation, Scratch& s) {
  for (HnswSlot slot : list) table.prefetch_id(slot);
  // Any sort gives the one strictly increasing order when there is one: sort the distances' bits,
  // made to order as the numbers do, with the position below them.
  s.sort_keys.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) s.sort_keys[i] = order_key(distances[i], i);
  sort_ascending_runs(s.sort_keys, s.merge_keys);
  s.order.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) s.order[i] = static_cast<std::uint32_t>(s.sort_keys[i]);
  if (!strictly_ordered(s.order.size(), [&](std::size_t k) { return distances[s.order[k]]; })) return false;
  s.kept_vectors.clear();
  s.kept_roots.clear();
  s.kept_slots.clear();
  s.fresh_vectors.clear();
  s.fresh_roots.clear();
  s.fresh_slots.clear();
  s.pruned.clear();
  s.dominated.clear();
  for (std::size_t i : s.order) {
    if (s.pruned.size() >= max_count) break;
    const HnswSlot c = list[i];
    const HnswSlot mark = marks[i];
    if (mark != HnswTable::kKeptMark && mark != HnswTable::kUnknownMark &&
        std::find(s.kept_slots.begin(), s.kept_slots.end(), mark) != s.kept_slots.end()) {
      s.dominated.push_back({i, mark});
      continue;
    }
    const auto c_vector = table.lend(c, source, generation);
    if (!c_vector) return false;
    const DistanceFrom<Dist> from_c(*c_vector, table.cached_root(c));
    if constexpr (DistanceFrom<Dist>::kCosine) table.set_cached_root(c, from_c.root());
    const bool was_kept = mark == HnswTable::kKeptMark;
    const std::size_t k = was_kept ? first_nearer(from_c, distances[i], s.fresh_vectors, s.fresh_roots.data())
                                   : first_nearer(from_c, distances[i], s.kept_vectors, s.kept_roots.data());
    if (k != kNone) {
      s.dominated.push_back({i, was_kept ? s.fresh_slots[k] : s.kept_slots[k]});
      continue;
    }
    s.pruned.push_back(i);
    s.kept_vectors.push_back(*c_vector);
    s.kept_roots.push_back(from_c.root());
    s.kept_slots.push_back(c);
    if (!was_kept) {
      s.fresh_vectors.push_back(*c_vector);
      s.fresh_roots.push_back(from_c.root());
      s.fresh_slots.push_back(c);
    }
  }
  s.shrunk.clear();
  s.row_distances.clear();
  s.row_marks.clear();
  for (std::size_t i : s.pruned) {
    s.shrunk.push_back(list[i]);
    s.row_distances.push_back(distances[i]);
    s.row_marks.push_back(HnswTable::kKeptMark);
  }
  for (const auto& [i, by] : s.dominated) {
    if (s.shrunk.size() >= max_count) break;
    s.shrunk.push_back(list[i]);
    s.row_distances.push_back(distances[i]);
    s.row_marks.push_back(by);
  }
  list.assign(s.shrunk.begin(), s.shrunk.end());
  return true;
}

// The node with the most levels apart from `except` (among equals the last one in table order) as
// an entry point; none when there is no other node.
inline std::optional<HnswEntryPoint> tallest_node(const HnswTable& table, HnswSlot except) {
  HnswSlot best = HnswTable::kNoSlot;
  for (HnswSlot slot = 0; slot < table.slot_count(); ++slot) {
    if (slot == except || !table.present(slot)) continue;
    if (best == HnswTable::kNoSlot || table.levels(slot) >= table.levels(best)) best = slot;
  }
  if (best == HnswTable::kNoSlot) return std::nullopt;
  const std::uint64_t levels = table.levels(best);
  return HnswEntryPoint{table.id(best), levels > 0 ? levels - 1 : 0};
}

// Makes `s.grown` the list of `n` on `level`, shrunk to `max_count` by the heuristic selection when
// longer; a pruned level-0 list keeps the distances the selection measured as the row's memo.
template <class Dist, class Source>
void assign_or_prune(HnswTable& table, HnswSlot n, std::uint64_t level, std::uint64_t max_count, const Source& source,
                     std::uint64_t generation, std::uint64_t content, Scratch& s) {
  if (s.grown.size() <= max_count) {
    table.assign(n, level, s.grown);
    return;
  }
  const bool memo = prune_neighbors<Dist>(table, n, s.grown, max_count, source, generation, s);
  if (level == 0 && memo) {
    table.assign_row(n, s.grown, s.row_distances, s.row_marks, content);
  } else {
    table.assign(n, level, s.grown);
  }
}

// Appends `self` at `distance` to the list of `n` on `level`, shrinking it past `max_count`. A
// level-0 row keeps its memo when it held one.
template <class Dist, class Source>
void link_back(HnswTable& table, HnswSlot n, HnswSlot self, float distance, std::uint64_t level,
               std::uint64_t max_count, const Source& source, std::uint64_t generation, std::uint64_t content,
               Scratch& s) {
  const std::span<const HnswSlot> list = table.list(n, level);
  s.grown.assign(list.begin(), list.end());
  s.grown.push_back(self);
  if (level == 0 && table.row_generation(n) == content) {
    // The distance from n to self is the one measured from self to n: every distance is symmetric
    // bit for bit (each term and each sum is formed alike from either side).
    const std::span<const float> distances = table.row_distances(n);
    const std::span<const HnswSlot> marks = table.row_marks(n);
    s.grown_distances.assign(distances.begin(), distances.end());
    s.grown_distances.push_back(distance);
    s.grown_marks.assign(marks.begin(), marks.end());
    s.grown_marks.push_back(HnswTable::kUnknownMark);
    if (s.grown.size() <= max_count) {
      table.assign_row(n, s.grown, s.grown_distances, s.grown_marks, content);
      return;
    }
    if (prune_row<Dist>(table, s.grown, s.grown_distances, s.grown_marks, max_count, source, generation, s)) {
      table.assign_row(n, s.grown, s.row_distances, s.row_marks, content);
      return;
    }
  }
  assign_or_prune<Dist>(table, n, level, max_count, source, generation, content, s);
}

// After a node's removal, each node it listed (`listed`, per level) takes the removed node's other
// neighbours on that level as candidates beside its own list, shrunk to the level's cap by the
// heuristic selection: the links that ran through the removed node are replaced, so removals do not
// cut the graph apart.
template <class Dist, class Source>
void reconnect(HnswGraph& graph, const std::vector<std::vector<HnswSlot>>& listed, const Source& source) {
  HnswTable& table = graph.table;
  table.ready_copies();
  Scratch& s = thread_scratch();
  const std::uint64_t generation = source.lend_generation();
  const std::uint64_t content = source.content_generation();
  for (std::uint64_t level = 0; level < listed.size(); ++level) {
    const std::uint64_t max_count = level == 0 ? graph.m_max0 : graph.m;
    for (HnswSlot n : listed[level]) {
      if (level >= table.levels(n)) continue;
      const std::span<const HnswSlot> list = table.list(n, level);
      s.grown.assign(list.begin(), list.end());
      const std::size_t own = s.grown.size();
      for (HnswSlot c : listed[level]) {
        if (c != n && level < table.levels(c) && std::find(s.grown.begin(), s.grown.end(), c) == s.grown.end()) {
          s.grown.push_back(c);
        }
      }
      if (s.grown.size() == own) continue;
      assign_or_prune<Dist>(table, n, level, max_count, source, generation, content, s);
    }
  }
}

// Links `id` afresh. A node inserted again never becomes its own neighbour (its fresh, empty lists
// would end the search there), and when it is the entry point the search starts from another node.
template <class Dist, class Source>
void insert(HnswGraph& graph, NodeId id, const Source& source, std::uint64_t ef_construction) {
  auto query_vector = source.lend(id);
  if (!query_vector) return;
  HnswTable& table = graph.table;
  const std::uint64_t level = hnsw_node_level(id, table.size(), graph.level_mult);
  const HnswSlot self = table.slot_of(id);
  table.reset(self, level + 1);
  table.ready_copies();
  if (graph.entry_point && graph.entry_point->id == id) graph.entry_point = tallest_node(table, self);
  if (!graph.entry_point) {
    graph.entry_point = HnswEntryPoint{id, level};
    return;
  }
  Scratch& s = thread_scratch();
  const std::uint64_t generation = source.lend_generation();
  const std::uint64_t content = source.content_generation();
  const DistanceFrom<Dist> dist(*query_vector);
  const std::uint64_t top = graph.entry_point->level;
  NodeId current = graph.entry_point->id;
  std::vector<SlotCandidate>& found = s.found;
  auto is_self = [id](const SlotCandidate& c) { return c.id == id; };
  for (std::uint64_t lc = top; lc > level; --lc) {
    search_layer<Dist>(table, dist, current, 1, lc, source, s, found);
    std::erase_if(found, is_self);
    current = nearest_of(found, current);
  }
  for (std::uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    search_layer<Dist>(table, dist, current, ef_construction, lc, source, s, found);
    std::erase_if(found, is_self);
    current = nearest_of(found, current);
    const std::uint64_t max_count = lc == 0 ? graph.m_max0 : graph.m;
    select_from<Dist>(TableCandidates<Source>{found, table, source, generation}, max_count, s, s.picked);
    s.selected.clear();
    s.selected_distances.clear();
    for (std::size_t i : s.picked) {
      const SlotCandidate& c = found[i];
      s.selected.push_back(c.slot != HnswTable::kNoSlot ? c.slot : table.slot_of(c.id));
      s.selected_distances.push_back(c.distance);
    }
    if (lc == 0) {
      memo_of_selection(found, s.picked, found.size() > max_count, s);
      table.assign_row(self, s.selected, s.row_distances, s.row_marks, content);
    } else {
      table.assign(self, lc, s.selected);
    }
    for (std::size_t j = 0; j < s.selected.size(); ++j) {
      const HnswSlot n = s.selected[j];
      if (lc >= table.levels(n)) continue;
      link_back<Dist>(table, n, self, s.selected_distances[j], lc, max_count, source, generation, content, s);
    }
  }
  if (level > top) graph.entry_point = HnswEntryPoint{id, level};
}

template <class Dist, class Source>
std::vector<NodeId> search_knn(const HnswGraph& graph, std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                               const Source& source) {
  std::vector<NodeId> ids;
  if (!graph.entry_point) return ids;
  ef = std::max(ef, k);
  graph.table.ready_copies();
  Scratch& s = thread_scratch();
  const DistanceFrom<Dist> dist(query);
  const HnswTable& table = graph.table;
  // Each level starts from the nearest node of the one above, measured there already.
  std::optional<SlotCandidate> current = measured_entry(table, dist, graph.entry_point->id, source);
  if (!current) return ids;
  if (current->slot == HnswTable::kNoSlot) {
    if (k > 0) ids.push_back(current->id);
    return ids;
  }
  // A search of breadth one keeps exactly one result, the level's nearest found, which starts the
  // level below: no id is read on the way down.
  SearchEntry start{current->distance, current->slot};
  for (std::uint64_t lc = graph.entry_point->level; lc >= 1; --lc) {
    expand_layer<Dist>(table, dist, start, 1, lc, source, s);
    start = s.results.top();
  }
  table.complete_copies(source, source.lend_generation());
  // Sorted as search_layer() sorts them; only the ids of the k kept are read.
  expand_layer<Dist>(table, dist, start, ef, 0, source, s);
  std::vector<SearchEntry>& nearest = s.nearest;
  nearest.assign(s.results.storage().begin(), s.results.storage().end());
  sort_by_distance(nearest, s.nearest_buffer);
  const std::size_t count = std::min<std::uint64_t>(k, nearest.size());
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(table.id(nearest[i].slot));
  return ids;
}

// Calls fn with the distance functor of `metric`.
template <class Fn>
decltype(auto) with_distance(Metric metric, Fn&& fn) {
  switch (metric) {
    case Metric::L2: return fn(L2Distance{});
    case Metric::Dot: return fn(DotDistance{});
    case Metric::L1: return fn(L1Distance{});
    case Metric::Cosine: break;
  }
  return fn(CosineDistance{});
}

}  // namespace varnoke::hnsw_detail
