// HNSW graph operations over a field's vector store.
#include "vector/hnsw.h"

#include <cmath>

#include "storage/vector_file.h"
#include "vector/hnsw_layer.h"

namespace varnoke {

HnswGraph HnswGraph::with_m(std::uint64_t m) {
  HnswGraph graph;
  graph.m = std::max<std::uint64_t>(m, 2);
  graph.m_max0 = 2 * graph.m;
  graph.level_mult = 1.0 / std::log(static_cast<double>(graph.m));
  return graph;
}

std::uint64_t hnsw_node_level(NodeId id, std::uint64_t counter, double level_mult) {
  std::uint64_t x = id + counter * 0x5851f42d4c957f2dull;
  x ^= 0x9e3779b97f4a7c15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const std::uint64_t y = (x * 0x2545f4914f6cdd1dull) >> 11;
  const double u = static_cast<double>(y) * 0x1.0p-53;
  const double level = -std::log(std::max(u, 1e-15)) * level_mult;
  // Truncation toward zero, saturating; NaN and negative values give 0.
  if (!(level >= 1.0)) return 0;
  if (level >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(level);
}

void HnswGraph::insert(Metric metric, NodeId id, const VectorStore& store, std::uint64_t ef_construction) {
  hnsw_detail::with_distance(metric, [&](auto dist) {
    hnsw_detail::insert<decltype(dist)>(*this, id, store, ef_construction);
  });
}

std::vector<NodeId> HnswGraph::search_knn(Metric metric, std::span<const float> query, std::uint64_t k,
                                          std::uint64_t ef, const VectorStore& store) const {
  return hnsw_detail::with_distance(metric, [&](auto dist) {
    return hnsw_detail::search_knn<decltype(dist)>(*this, query, k, ef, store);
  });
}

void HnswGraph::remove_node(NodeId id) {
  auto it = nodes.find(id);
  if (it != nodes.end()) {
    std::vector<std::vector<NodeId>> lists = std::move(it->second);
    nodes.erase(it);
    for (const auto& list : lists) {
      for (NodeId n : list) {
        auto neighbour = nodes.find(n);
        if (neighbour == nodes.end()) continue;
        for (auto& neighbour_list : neighbour->second) std::erase(neighbour_list, id);
      }
    }
  }
  if (entry_point && entry_point->id == id) entry_point = hnsw_detail::tallest_node(nodes, id);
}

std::uint64_t HnswGraph::memory_bytes() const {
  // Entries the node map takes before it grows (its load factor is 7/8).
  const std::uint64_t slots = nodes.capacity();
  std::uint64_t bytes = (slots - slots / 8) * 40;
  for (const auto& [id, lists] : nodes) {
    bytes += lists.capacity() * 24;
    for (const auto& list : lists) bytes += list.capacity() * 8;
  }
  return bytes;
}

std::vector<HnswCandidate> hnsw_search_layer(Metric metric, const HnswNodes& nodes, std::span<const float> query,
                                             NodeId entry, std::uint64_t ef, std::uint64_t level,
                                             const VectorStore& store) {
  std::vector<HnswCandidate> found;
  hnsw_detail::with_distance(metric, [&](auto dist) {
    hnsw_detail::Scratch& s = hnsw_detail::thread_scratch();
    const DistanceFrom<decltype(dist)> from_query(query);
    hnsw_detail::search_layer<decltype(dist)>(nodes, from_query, entry, ef, level, store, s, found);
  });
  return found;
}

std::vector<NodeId> hnsw_select_neighbors(Metric metric, std::span<const HnswCandidate> candidates,
                                          std::uint64_t max_count, const VectorStore& store) {
  std::vector<NodeId> chosen;
  hnsw_detail::with_distance(metric, [&](auto dist) {
    hnsw_detail::Scratch& s = hnsw_detail::thread_scratch();
    hnsw_detail::select_neighbors<decltype(dist)>(candidates, max_count, store, s, chosen);
  });
  return chosen;
}

}  // namespace varnoke
