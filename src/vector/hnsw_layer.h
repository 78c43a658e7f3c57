// The HNSW building blocks shared by the graph operations: the visited set and the other per-thread
// buffers, the per-level search, the neighbour selection, the insert and the k-nearest search. The
// candidate order and its heaps are in hnsw_heap.h. Each is a template over the distance (one
// instantiation per metric) and over the vector source, which lends a node's vector in place:
// `std::optional<std::span<const float>> lend(NodeId) const`. Included only by the vector
// subsystem's own sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vector/distance.h"
#include "vector/distance_from.h"
#include "vector/hnsw.h"
#include "vector/hnsw_heap.h"

namespace varnoke::hnsw_detail {

// Slots seen by one search: a stamp per slot, so a new search only moves to a new epoch.
class VisitedSet {
 public:
  void reset(std::size_t slots) {
    if (stamps_.size() < slots) stamps_.resize(slots, 0);
    if (++epoch_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
  }

  // True when `slot` was not yet in the set.
  bool insert(HnswSlot slot) {
    if (stamps_[slot] == epoch_) return false;
    stamps_[slot] = epoch_;
    return true;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t epoch_ = 0;
};

// Buffers reused by the operations of one thread, so that none allocates once they have grown.
struct Scratch {
  VisitedSet visited;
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
  // Lists of the insert and the k-nearest search.
  std::vector<SlotCandidate> found;
  std::vector<std::size_t> order;
  std::vector<SlotCandidate> pairs;
  std::vector<FloatSpan> pair_vectors;
  std::vector<float> pair_roots;
  std::vector<std::size_t> picked;
  std::vector<std::size_t> pruned;
  std::vector<HnswSlot> selected;
  std::vector<HnswSlot> grown;

  void clear_pending() {
    pending_ids.clear();
    pending_slots.clear();
    pending_vectors.clear();
  }
  void add_pending(NodeId id, HnswSlot slot, FloatSpan v) {
    pending_ids.push_back(id);
    pending_slots.push_back(slot);
    pending_vectors.push_back(v);
  }
  // Room for `count` pending vectors, written by set_pending (cheaper than adding one by one).
  void resize_pending(std::size_t count) {
    pending_ids.resize(count);
    pending_slots.resize(count);
    pending_vectors.resize(count);
  }
  void set_pending(std::size_t i, NodeId id, HnswSlot slot, FloatSpan v) {
    pending_ids[i] = id;
    pending_slots[i] = slot;
    pending_vectors[i] = v;
  }
  // Measures every pending vector.
  template <class Dist>
  void measure_pending(const DistanceFrom<Dist>& from) {
    pending_distances.resize(pending_vectors.size());
    if constexpr (DistanceFrom<Dist>::kCosine) {
      pending_roots.assign(pending_vectors.size(), kUnknownRoot);
      from.measure(pending_vectors, pending_distances.data(), pending_roots.data());
    } else {
      from.measure(pending_vectors, pending_distances.data());
    }
  }
};

inline Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Asks for the cache lines of a vector about to be measured (the first kilobyte; the hardware
// streams the rest of a longer one).
inline void prefetch_vector(std::span<const float> v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const std::size_t bytes = std::min<std::size_t>(v.size_bytes(), 1024);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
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

// The first entry of `list` unless a later one is strictly nearer; `fallback` for an empty list.
inline NodeId nearest_of(const std::vector<SlotCandidate>& list, NodeId fallback) {
  if (list.empty()) return fallback;
  const SlotCandidate* best = &list.front();
  for (const SlotCandidate& c : list) {
    if (c.distance < best->distance) best = &c;
  }
  return best->id;
}

inline float infinity_if_empty(const CandidateHeap<FartherOnTop>& results) {
  return results.empty() ? std::numeric_limits<float>::infinity() : results.top().distance;
}

// The search of one level from `entry`, measuring from the query held by `dist`. An entry outside
// the table (a loaded graph may name one) is found alone.
template <class Dist, class Source>
void search_layer(const HnswTable& table, const DistanceFrom<Dist>& dist, NodeId entry, std::uint64_t ef,
                  std::uint64_t level, const Source& source, Scratch& s, std::vector<SlotCandidate>& out) {
  out.clear();
  auto entry_vector = source.lend(entry);
  if (!entry_vector) return;
  const SlotCandidate first{entry, dist(*entry_vector), table.find(entry)};
  if (first.slot == HnswTable::kNoSlot) {
    out.push_back(first);
    return;
  }
  s.visited.reset(table.slot_count());
  s.candidates.clear();
  s.results.clear();
  s.visited.insert(first.slot);
  s.candidates.push(first);
  s.results.push(first);

  while (auto c = s.candidates.pop()) {
    if (c->distance > infinity_if_empty(s.results) && s.results.size() >= ef) break;
    if (level >= table.levels(c->slot)) continue;
    // Lend and prefetch the unvisited neighbours' vectors, measure them together, then take them
    // in list order.
    const std::span<const HnswSlot> list = table.list(c->slot, level);
    for (HnswSlot e : list) table.prefetch_id(e);
    s.resize_pending(list.size());
    std::size_t count = 0;
    for (HnswSlot e : list) {
      if (!s.visited.insert(e)) continue;
      const NodeId e_id = table.id(e);
      auto e_vector = source.lend(e_id);
      if (!e_vector) continue;
      prefetch_vector(*e_vector);
      s.set_pending(count++, e_id, e, *e_vector);
    }
    s.resize_pending(count);
    s.measure_pending(dist);
    for (std::size_t i = 0; i < s.pending_ids.size(); ++i) {
      const float d = s.pending_distances[i];
      if (d < infinity_if_empty(s.results) || s.results.size() < ef) {
        const bool full = s.results.size() >= ef;
        const SlotCandidate e{s.pending_ids[i], d, s.pending_slots[i]};
        s.candidates.push(e);
        s.results.push(e);
        if (full) s.results.pop();
      }
    }
  }
  out.assign(s.results.storage().begin(), s.results.storage().end());
  sort_by_distance(out);
}

// Whether no kept vector is strictly nearer to the candidate than its distance to the base. The
// kept vectors are measured four at a time; the answer is that of comparing them one by one.
template <class Dist>
bool is_diverse(const DistanceFrom<Dist>& from_candidate, float base_distance, Scratch& s) {
  const std::span<const FloatSpan> kept(s.kept_vectors);
  float d[4];
  for (std::size_t i = 0; i < kept.size(); i += 4) {
    const std::span<const FloatSpan> group = kept.subspan(i, std::min<std::size_t>(4, kept.size() - i));
    from_candidate.measure(group, d, s.kept_roots.data() + i);
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (d[k] < base_distance) return false;
    }
  }
  return true;
}

// The selection, as positions in `candidates`. `vectors`, when not empty, holds each candidate's
// vector as the source lends it (spares the lookups); for Cosine `roots`, when not empty, gives the
// root of each candidate's squared norm over its whole length (or kUnknownRoot).
template <class Dist, class Entry, class Source>
void select_neighbors(std::span<const Entry> candidates, std::uint64_t max_count, const Source& source, Scratch& s,
                      std::vector<std::size_t>& out, std::span<const FloatSpan> vectors = {},
                      std::span<const float> roots = {}) {
  out.clear();
  if (candidates.size() <= max_count) {
    for (std::size_t i = 0; i < candidates.size(); ++i) out.push_back(i);
    return;
  }
  s.kept_vectors.clear();
  s.kept_roots.clear();
  s.discarded.clear();
  for (std::size_t i = 0; i < candidates.size() && out.size() < max_count; ++i) {
    const Entry& c = candidates[i];
    auto c_vector = vectors.empty() ? source.lend(c.id) : std::optional<FloatSpan>(vectors[i]);
    if (!c_vector) continue;
    const DistanceFrom<Dist> from_candidate(*c_vector, roots.empty() ? kUnknownRoot : roots[i]);
    if (is_diverse(from_candidate, c.distance, s)) {
      out.push_back(i);
      s.kept_vectors.push_back(*c_vector);
      s.kept_roots.push_back(from_candidate.root());
    } else {
      s.discarded.push_back(i);
    }
  }
  for (std::size_t i : s.discarded) {
    if (out.size() >= max_count) break;
    out.push_back(i);
  }
}

// Shrinks `list`, the neighbours of `owner`, to `max_count` by the selection heuristic; slots
// without a vector leave the list.
template <class Dist, class Source>
void prune_neighbors(const HnswTable& table, HnswSlot owner, std::vector<HnswSlot>& list, std::uint64_t max_count,
                     const Source& source, Scratch& s) {
  const FloatSpan owner_vector = source.lend(table.id(owner)).value_or(FloatSpan());
  s.clear_pending();
  for (HnswSlot slot : list) {
    const NodeId id = table.id(slot);
    if (auto v = source.lend(id)) {
      prefetch_vector(*v);
      s.add_pending(id, slot, *v);
    }
  }
  s.measure_pending(DistanceFrom<Dist>(owner_vector));
  // Sorting positions takes the same steps as sorting the entries would.
  s.order.resize(s.pending_ids.size());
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
  if (graph.entry_point && graph.entry_point->id == id) graph.entry_point = tallest_node(table, self);
  if (!graph.entry_point) {
    graph.entry_point = HnswEntryPoint{id, level};
    return;
  }
  Scratch& s = thread_scratch();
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
    select_neighbors<Dist, SlotCandidate>(found, max_count, source, s, s.picked);
    s.selected.clear();
    for (std::size_t i : s.picked) {
      const SlotCandidate& c = found[i];
      s.selected.push_back(c.slot != HnswTable::kNoSlot ? c.slot : table.slot_of(c.id));
    }
    table.assign(self, lc, s.selected);
    for (HnswSlot n : s.selected) {
      if (lc >= table.levels(n)) continue;
      const std::span<const HnswSlot> list = table.list(n, lc);
      s.grown.assign(list.begin(), list.end());
      s.grown.push_back(self);
      if (s.grown.size() > max_count) prune_neighbors<Dist>(table, n, s.grown, max_count, source, s);
      table.assign(n, lc, s.grown);
    }
  }
  if (level > top) graph.entry_point = HnswEntryPoint{id, level};
}

template <class Dist, class Source>
std::vector<NodeId> search_knn(const HnswGraph& graph, std::span<const float> query, std::uint64_t k,
                               std::uint64_t ef, const Source& source) {
  std::vector<NodeId> ids;
  if (!graph.entry_point) return ids;
  ef = std::max(ef, k);
  Scratch& s = thread_scratch();
  const DistanceFrom<Dist> dist(query);
  NodeId current = graph.entry_point->id;
  std::vector<SlotCandidate>& found = s.found;
  for (std::uint64_t lc = graph.entry_point->level; lc >= 1; --lc) {
    search_layer<Dist>(graph.table, dist, current, 1, lc, source, s, found);
    current = nearest_of(found, current);
  }
  search_layer<Dist>(graph.table, dist, current, ef, 0, source, s, found);
  const std::size_t count = std::min<std::uint64_t>(k, found.size());
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(found[i].id);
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
