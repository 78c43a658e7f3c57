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

// Node ids seen by one search. Cleared in constant time by moving to a new generation.
class VisitedSet {
 public:
  void reset() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
    count_ = 0;
  }

  // True when `id` was not yet in the set.
  bool insert(NodeId id) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    return place(id);
  }

 private:
  bool place(NodeId id) {
    const std::size_t mask = keys_.size() - 1;
    std::size_t slot = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (stamps_[slot] == generation_) {
      if (keys_[slot] == id) return false;
      slot = (slot + 1) & mask;
    }
    stamps_[slot] = generation_;
    keys_[slot] = id;
    ++count_;
    return true;
  }

  void grow() {
    std::vector<NodeId> old_keys = std::move(keys_);
    std::vector<std::uint32_t> old_stamps = std::move(stamps_);
    const std::size_t capacity = std::max<std::size_t>(64, old_keys.size() * 2);
    keys_.assign(capacity, 0);
    stamps_.assign(capacity, 0);
    const std::uint32_t live = generation_;
    generation_ = 1;
    count_ = 0;
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_stamps[i] == live) place(old_keys[i]);
    }
  }

  std::vector<NodeId> keys_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 1;
  std::size_t count_ = 0;
};

// Buffers reused by the operations of one thread, so that none allocates once they have grown.
struct Scratch {
  VisitedSet visited;
  // The vectors of one batch of distances, with their ids, the distances measured and, for Cosine,
  // the roots of their squared norms learnt on the way.
  std::vector<NodeId> pending_ids;
  std::vector<FloatSpan> pending_vectors;
  std::vector<float> pending_distances;
  std::vector<float> pending_roots;
  CandidateHeap<NearerOnTop> candidates;
  CandidateHeap<FartherOnTop> results;
  // The selection's kept vectors and, for Cosine, the roots of their squared norms.
  std::vector<FloatSpan> kept_vectors;
  std::vector<float> kept_roots;
  std::vector<NodeId> discarded;
  // Lists of the insert and the k-nearest search.
  std::vector<HnswCandidate> found;
  std::vector<std::pair<HnswCandidate, float>> rooted_pairs;
  std::vector<HnswCandidate> pairs;
  std::vector<float> pair_roots;
  std::vector<NodeId> selected;
  std::vector<NodeId> chosen;

  void clear_pending() {
    pending_ids.clear();
    pending_vectors.clear();
  }
  void add_pending(NodeId id, FloatSpan v) {
    pending_ids.push_back(id);
    pending_vectors.push_back(v);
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

inline void sort_by_distance(std::vector<HnswCandidate>& list) {
  sort_by_distance(list, [](const HnswCandidate& c) { return c.distance; });
}

// The first entry of `list` unless a later one is strictly nearer; `fallback` for an empty list.
inline NodeId nearest_of(const std::vector<HnswCandidate>& list, NodeId fallback) {
  if (list.empty()) return fallback;
  const HnswCandidate* best = &list.front();
  for (const HnswCandidate& c : list) {
    if (c.distance < best->distance) best = &c;
  }
  return best->id;
}

inline float infinity_if_empty(const CandidateHeap<FartherOnTop>& results) {
  return results.empty() ? std::numeric_limits<float>::infinity() : results.top().distance;
}

// The search of one level from `entry`, measuring from the query held by `dist`.
template <class Dist, class Source>
void search_layer(const HnswNodes& nodes, const DistanceFrom<Dist>& dist, NodeId entry, std::uint64_t ef,
                  std::uint64_t level, const Source& source, Scratch& s, std::vector<HnswCandidate>& out) {
  out.clear();
  auto entry_vector = source.lend(entry);
  if (!entry_vector) return;
  s.visited.reset();
  s.candidates.clear();
  s.results.clear();
  const HnswCandidate first{entry, dist(*entry_vector)};
  s.visited.insert(entry);
  s.candidates.push(first);
  s.results.push(first);

  while (auto c = s.candidates.pop()) {
    if (c->distance > infinity_if_empty(s.results) && s.results.size() >= ef) break;
    auto node = nodes.find(c->id);
    if (node == nodes.end() || level >= node->second.size()) continue;
    // Lend and prefetch the unvisited neighbours' vectors, measure them together, then take them
    // in list order.
    s.clear_pending();
    for (NodeId e : node->second[level]) {
      if (!s.visited.insert(e)) continue;
      auto e_vector = source.lend(e);
      if (!e_vector) continue;
      prefetch_vector(*e_vector);
      s.add_pending(e, *e_vector);
    }
    s.measure_pending(dist);
    for (std::size_t i = 0; i < s.pending_ids.size(); ++i) {
      const float d = s.pending_distances[i];
      if (d < infinity_if_empty(s.results) || s.results.size() < ef) {
        const bool full = s.results.size() >= ef;
        const HnswCandidate e{s.pending_ids[i], d};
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

// The selection; for Cosine `roots`, when not empty, gives the root of each candidate's squared
// norm over its whole length (or kUnknownRoot).
template <class Dist, class Source>
void select_neighbors(std::span<const HnswCandidate> candidates, std::uint64_t max_count, const Source& source,
                      Scratch& s, std::vector<NodeId>& out, std::span<const float> roots = {}) {
  out.clear();
  if (candidates.size() <= max_count) {
    for (const HnswCandidate& c : candidates) out.push_back(c.id);
    return;
  }
  s.kept_vectors.clear();
  s.kept_roots.clear();
  s.discarded.clear();
  for (std::size_t i = 0; i < candidates.size() && out.size() < max_count; ++i) {
    const HnswCandidate& c = candidates[i];
    auto c_vector = source.lend(c.id);
    if (!c_vector) continue;
    const DistanceFrom<Dist> from_candidate(*c_vector, roots.empty() ? kUnknownRoot : roots[i]);
    if (is_diverse(from_candidate, c.distance, s)) {
      out.push_back(c.id);
      s.kept_vectors.push_back(*c_vector);
      s.kept_roots.push_back(from_candidate.root());
    } else {
      s.discarded.push_back(c.id);
    }
  }
  for (NodeId id : s.discarded) {
    if (out.size() >= max_count) break;
    out.push_back(id);
  }
}

// Shrinks `list`, the neighbours of `owner`, to `max_count` by the selection heuristic; ids without
// a vector leave the list.
template <class Dist, class Source>
void prune_neighbors(NodeId owner, std::vector<NodeId>& list, std::uint64_t max_count, const Source& source,
                     Scratch& s) {
  const FloatSpan owner_vector = source.lend(owner).value_or(FloatSpan());
  s.clear_pending();
  for (NodeId id : list) {
    if (auto v = source.lend(id)) {
      prefetch_vector(*v);
      s.add_pending(id, *v);
    }
  }
  s.measure_pending(DistanceFrom<Dist>(owner_vector));
  s.pairs.clear();
  s.pair_roots.clear();
  if constexpr (DistanceFrom<Dist>::kCosine) {
    // The roots the owner's distances learnt spare the selection taking the norms again.
    s.rooted_pairs.clear();
    for (std::size_t i = 0; i < s.pending_ids.size(); ++i) {
      s.rooted_pairs.push_back({{s.pending_ids[i], s.pending_distances[i]}, s.pending_roots[i]});
    }
    sort_by_distance(s.rooted_pairs, [](const auto& p) { return p.first.distance; });
    for (const auto& [pair, root] : s.rooted_pairs) {
      s.pairs.push_back(pair);
      s.pair_roots.push_back(root);
    }
  } else {
    for (std::size_t i = 0; i < s.pending_ids.size(); ++i) s.pairs.push_back({s.pending_ids[i], s.pending_distances[i]});
    sort_by_distance(s.pairs);
  }
  select_neighbors<Dist>(s.pairs, max_count, source, s, s.chosen, s.pair_roots);
  list.assign(s.chosen.begin(), s.chosen.end());
}

// The node with the most levels apart from `except` (among equals the last one met) as an entry
// point; none when there is no other node.
inline std::optional<HnswEntryPoint> tallest_node(const HnswNodes& nodes, NodeId except) {
  const HnswNodes::value_type* best = nullptr;
  for (const auto& entry : nodes) {
    if (entry.first == except) continue;
    if (best == nullptr || entry.second.size() >= best->second.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  const std::uint64_t levels = best->second.size();
  return HnswEntryPoint{best->first, levels > 0 ? levels - 1 : 0};
}

// Links `id` afresh. A node inserted again never becomes its own neighbour (its fresh, empty lists
// would end the search there), and when it is the entry point the search starts from another node.
template <class Dist, class Source>
void insert(HnswGraph& graph, NodeId id, const Source& source, std::uint64_t ef_construction) {
  auto query_vector = source.lend(id);
  if (!query_vector) return;
  const std::uint64_t level = hnsw_node_level(id, graph.nodes.size(), graph.level_mult);
  graph.nodes[id] = std::vector<std::vector<NodeId>>(level + 1);
  if (graph.entry_point && graph.entry_point->id == id) graph.entry_point = tallest_node(graph.nodes, id);
  if (!graph.entry_point) {
    graph.entry_point = HnswEntryPoint{id, level};
    return;
  }
  Scratch& s = thread_scratch();
  const DistanceFrom<Dist> dist(*query_vector);
  const std::uint64_t top = graph.entry_point->level;
  NodeId current = graph.entry_point->id;
  std::vector<HnswCandidate>& found = s.found;
  auto is_self = [id](const HnswCandidate& c) { return c.id == id; };
  for (std::uint64_t lc = top; lc > level; --lc) {
    search_layer<Dist>(graph.nodes, dist, current, 1, lc, source, s, found);
    std::erase_if(found, is_self);
    current = nearest_of(found, current);
  }
  for (std::uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    search_layer<Dist>(graph.nodes, dist, current, ef_construction, lc, source, s, found);
    std::erase_if(found, is_self);
    current = nearest_of(found, current);
    const std::uint64_t max_count = lc == 0 ? graph.m_max0 : graph.m;
    select_neighbors<Dist>(found, max_count, source, s, s.selected);
    graph.nodes[id][lc] = s.selected;
    for (NodeId n : s.selected) {
      auto node = graph.nodes.find(n);
      if (node == graph.nodes.end() || lc >= node->second.size()) continue;
      std::vector<NodeId>& list = node->second[lc];
      list.push_back(id);
      if (list.size() > max_count) prune_neighbors<Dist>(n, list, max_count, source, s);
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
  std::vector<HnswCandidate>& found = s.found;
  for (std::uint64_t lc = graph.entry_point->level; lc >= 1; --lc) {
    search_layer<Dist>(graph.nodes, dist, current, 1, lc, source, s, found);
    current = nearest_of(found, current);
  }
  search_layer<Dist>(graph.nodes, dist, current, ef, 0, source, s, found);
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
