// The HNSW building blocks shared by the graph operations: the candidate order and its two binary
// heaps, the visited set, the per-level search, the neighbour selection and the insert. Each is a
// template over the distance (one instantiation per metric) and over the vector source, which lends
// a node's vector in place: `std::optional<std::span<const float>> lend(NodeId) const`.
// Included only by the vector subsystem's own sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw.h"

namespace varnoke::hnsw_detail {

inline bool nearer(const HnswCandidate& a, const HnswCandidate& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.id > b.id;
}

struct NearerOnTop {
  bool operator()(const HnswCandidate& a, const HnswCandidate& b) const { return nearer(a, b); }
};
struct FartherOnTop {
  bool operator()(const HnswCandidate& a, const HnswCandidate& b) const { return nearer(b, a); }
};

// A binary max-heap whose top ranks highest by `Above`. A pop moves the last element to the root,
// sinks it to the bottom along the higher-ranked children and lets it rise again; the order of
// equally ranked entries follows from exactly these push and pop steps.
template <class Above>
class CandidateHeap {
 public:
  void clear() { data_.clear(); }
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  const HnswCandidate& top() const { return data_.front(); }
  std::vector<HnswCandidate>& storage() { return data_; }

  void push(HnswCandidate c) {
    data_.push_back(c);
    sift_up(0, data_.size() - 1);
  }

  std::optional<HnswCandidate> pop() {
    if (data_.empty()) return std::nullopt;
    HnswCandidate item = data_.back();
    data_.pop_back();
    if (!data_.empty()) {
      std::swap(item, data_[0]);
      sift_down_to_bottom(0);
    }
    return item;
  }

 private:
  void sift_up(std::size_t start, std::size_t pos) {
    HnswCandidate hole = data_[pos];
    while (pos > start) {
      std::size_t parent = (pos - 1) / 2;
      if (!above_(hole, data_[parent])) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = hole;
  }

  void sift_down_to_bottom(std::size_t pos) {
    const std::size_t end = data_.size();
    const std::size_t start = pos;
    HnswCandidate hole = data_[pos];
    std::size_t child = 2 * pos + 1;
    while (end >= 2 && child <= end - 2) {
      if (!above_(data_[child], data_[child + 1])) ++child;
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child == end - 1) {
      data_[pos] = data_[child];
      pos = child;
    }
    data_[pos] = hole;
    sift_up(start, pos);
  }

  std::vector<HnswCandidate> data_;
  Above above_;
};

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

// Buffers reused by the searches of one thread.
struct Scratch {
  VisitedSet visited;
  std::vector<std::pair<NodeId, std::span<const float>>> pending;
  CandidateHeap<NearerOnTop> candidates;
  CandidateHeap<FartherOnTop> results;
  std::vector<std::span<const float>> kept_vectors;
  std::vector<NodeId> discarded;
};

inline Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Asks for the first cache lines of a vector about to be measured.
inline void prefetch_vector(std::span<const float> v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const std::size_t bytes = std::min<std::size_t>(v.size_bytes(), 256);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// Stable sort by ascending distance only; a NaN distance is never smaller.
inline void sort_by_distance(std::vector<HnswCandidate>& list) {
  auto less = [](const HnswCandidate& a, const HnswCandidate& b) { return a.distance < b.distance; };
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      HnswCandidate item = list[i];
      std::size_t j = i;
      for (; j > 0 && less(item, list[j - 1]); --j) list[j] = list[j - 1];
      list[j] = item;
    }
  } else {
    std::stable_sort(list.begin(), list.end(), less);
  }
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

template <class Dist, class Source>
void search_layer(const HnswNodes& nodes, std::span<const float> query, NodeId entry, std::uint64_t ef,
                  std::uint64_t level, const Source& source, std::vector<HnswCandidate>& out) {
  out.clear();
  const Dist dist;
  auto entry_vector = source.lend(entry);
  if (!entry_vector) return;
  Scratch& s = thread_scratch();
  s.visited.reset();
  s.candidates.clear();
  s.results.clear();
  const HnswCandidate first{entry, dist(query, *entry_vector)};
  s.visited.insert(entry);
  s.candidates.push(first);
  s.results.push(first);

  while (auto c = s.candidates.pop()) {
    if (c->distance > infinity_if_empty(s.results) && s.results.size() >= ef) break;
    auto node = nodes.find(c->id);
    if (node == nodes.end() || level >= node->second.size()) continue;
    // Look the unvisited neighbours up first and prefetch their vectors, then measure them in order.
    s.pending.clear();
    for (NodeId e : node->second[level]) {
      if (!s.visited.insert(e)) continue;
      auto e_vector = source.lend(e);
      if (!e_vector) continue;
      prefetch_vector(*e_vector);
      s.pending.push_back({e, *e_vector});
    }
    for (const auto& [e, e_vector] : s.pending) {
      const float d = dist(query, e_vector);
      if (d < infinity_if_empty(s.results) || s.results.size() < ef) {
        const bool full = s.results.size() >= ef;
        s.candidates.push({e, d});
        s.results.push({e, d});
        if (full) s.results.pop();
      }
    }
  }
  out.assign(s.results.storage().begin(), s.results.storage().end());
  sort_by_distance(out);
}

template <class Dist, class Source>
void select_neighbors(std::span<const HnswCandidate> candidates, std::uint64_t max_count, const Source& source,
                      std::vector<NodeId>& out) {
  out.clear();
  if (candidates.size() <= max_count) {
    for (const HnswCandidate& c : candidates) out.push_back(c.id);
    return;
  }
  const Dist dist;
  Scratch& s = thread_scratch();
  s.kept_vectors.clear();
  s.discarded.clear();
  for (const HnswCandidate& c : candidates) {
    if (out.size() >= max_count) break;
    auto c_vector = source.lend(c.id);
    if (!c_vector) continue;
    bool diverse = true;
    for (std::span<const float> kept : s.kept_vectors) {
      if (dist(*c_vector, kept) < c.distance) {
        diverse = false;
        break;
      }
    }
    if (diverse) {
      out.push_back(c.id);
      s.kept_vectors.push_back(*c_vector);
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
                     std::vector<HnswCandidate>& pairs, std::vector<NodeId>& chosen) {
  const Dist dist;
  const std::span<const float> owner_vector = source.lend(owner).value_or(std::span<const float>());
  Scratch& s = thread_scratch();
  s.pending.clear();
  for (NodeId id : list) {
    if (auto v = source.lend(id)) {
      prefetch_vector(*v);
      s.pending.push_back({id, *v});
    }
  }
  pairs.clear();
  for (const auto& [id, v] : s.pending) pairs.push_back({id, dist(owner_vector, v)});
  sort_by_distance(pairs);
  select_neighbors<Dist>(pairs, max_count, source, chosen);
  list.assign(chosen.begin(), chosen.end());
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
  const std::span<const float> query = *query_vector;
  const std::uint64_t level = hnsw_node_level(id, graph.nodes.size(), graph.level_mult);
  graph.nodes[id] = std::vector<std::vector<NodeId>>(level + 1);
  if (graph.entry_point && graph.entry_point->id == id) graph.entry_point = tallest_node(graph.nodes, id);
  if (!graph.entry_point) {
    graph.entry_point = HnswEntryPoint{id, level};
    return;
  }
  const std::uint64_t top = graph.entry_point->level;
  NodeId current = graph.entry_point->id;
  std::vector<HnswCandidate> found, pairs;
  std::vector<NodeId> selected, chosen;
  auto is_self = [id](const HnswCandidate& c) { return c.id == id; };
  for (std::uint64_t lc = top; lc > level; --lc) {
    search_layer<Dist>(graph.nodes, query, current, 1, lc, source, found);
    std::erase_if(found, is_self);
    current = nearest_of(found, current);
  }
  for (std::uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    search_layer<Dist>(graph.nodes, query, current, ef_construction, lc, source, found);
    std::erase_if(found, is_self);
    current = nearest_of(found, current);
    const std::uint64_t max_count = lc == 0 ? graph.m_max0 : graph.m;
    select_neighbors<Dist>(found, max_count, source, selected);
    graph.nodes[id][lc] = selected;
    for (NodeId n : selected) {
      auto node = graph.nodes.find(n);
      if (node == graph.nodes.end() || lc >= node->second.size()) continue;
      std::vector<NodeId>& list = node->second[lc];
      list.push_back(id);
      if (list.size() > max_count) prune_neighbors<Dist>(n, list, max_count, source, pairs, chosen);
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
  NodeId current = graph.entry_point->id;
  std::vector<HnswCandidate> found;
  for (std::uint64_t lc = graph.entry_point->level; lc >= 1; --lc) {
    search_layer<Dist>(graph.nodes, query, current, 1, lc, source, found);
    current = nearest_of(found, current);
  }
  search_layer<Dist>(graph.nodes, query, current, ef, 0, source, found);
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
