// The hierarchical navigable small-world graph of one vector field (`HnswGraph`): per node one
// neighbour list per level, and the entry point where every search starts. The graph holds node ids
// only (as dense slots, see hnsw_table.h); vectors are read in place from the field's `VectorStore`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/node_id.h"
#include "vector/hnsw_settings.h"
#include "vector/hnsw_table.h"
#include "vector/metric.h"

namespace varnoke {

class VectorStore;

// A node and its distance to some vector. Nearer means a smaller distance; on equal or unordered
// (NaN) distances the larger id counts as nearer.
struct HnswCandidate {
  NodeId id = 0;
  float distance = 0.0f;
  bool operator==(const HnswCandidate&) const = default;
};

// A node's neighbour lists, level 0 first.
using HnswLists = std::vector<std::vector<NodeId>>;

struct HnswEntryPoint {
  NodeId id = 0;
  std::uint64_t level = 0;
  bool operator==(const HnswEntryPoint&) const = default;
};

class HnswGraph {
 public:
  std::uint64_t m = kDefaultHnswM;           // neighbour cap above level 0
  std::uint64_t m_max0 = 2 * kDefaultHnswM;  // neighbour cap on level 0
  double level_mult = 1.0 / std::log(static_cast<double>(kDefaultHnswM));
  std::optional<HnswEntryPoint> entry_point;
  // The nodes and their lists; changed through insert, remove_node and set_lists.
  HnswTable table;

  // An empty graph with m raised to at least 2, m_max0 = 2m and level_mult = 1 / ln m.
  static HnswGraph with_m(std::uint64_t m);

  // For a graph read from a file: m raised to 2, m_max0 to m, and level_mult set to 1 / ln m unless
  // it lies in (0, 1 / ln 2], so that no level draw runs away.
  void clamp_parameters();

  // Links `id` into the graph with the vector the store holds for it (nothing happens when the store
  // cannot lend one). An id already in the graph gets fresh lists at a newly drawn level. All or
  // nothing: a failure (std::bad_alloc) leaves the graph as it was.
  void insert(Metric metric, NodeId id, const VectorStore& store, std::uint64_t ef_construction);

  // At most k node ids, nearest to `query` first, searching level 0 with breadth max(ef, k).
  std::vector<NodeId> search_knn(Metric metric, std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                                 const VectorStore& store) const;

  // Takes `id` out of the graph and out of the lists of the nodes it listed, and moves the entry
  // point when it named `id`.
  void remove_node(NodeId id);
  // The same, then each node that lost `id` from a list is linked to the other nodes `id` listed
  // there, kept to the level's cap by the heuristic selection under `metric` over the store's vectors.
  void remove_node(Metric metric, NodeId id, const VectorStore& store);

  // True when removed nodes outnumber the nodes left: the lists they thinned no longer lead a search
  // reliably, and the graph is better built again from the nodes left.
  bool mostly_removed() const { return table.slot_count() - table.size() > table.size(); }

  // Estimated resident bytes of the node table and its lists.
  std::uint64_t memory_bytes() const;

  // Nodes in the graph.
  std::size_t size() const { return table.size(); }
  bool contains(NodeId id) const;
  // The node's lists; empty when it is not in the graph.
  HnswLists lists(NodeId id) const;
  // Puts `id` in the graph with these lists, replacing any it had.
  void set_lists(NodeId id, const HnswLists& lists);
  // The nodes' ids, in the order they first entered the table.
  std::vector<NodeId> ids() const;

  // Equal parameters, entry point and nodes with equal lists.
  bool operator==(const HnswGraph& other) const;
};

// The search breadth of a k-nearest query: the override when set, otherwise max(3k, 50); at least k.
inline std::uint64_t hnsw_search_breadth(std::optional<std::uint64_t> ef_override, std::uint64_t k) {
  std::uint64_t ef = ef_override ? *ef_override : std::max<std::uint64_t>(3 * k, 50);
  return std::max(ef, k);
}

// The deterministic level draw of a node: the same id and counter always give the same level.
std::uint64_t hnsw_node_level(NodeId id, std::uint64_t counter, double level_mult);

// One level's best-first search from `entry`: at most max(ef, 1) candidates sorted by ascending
// distance to `query`; empty when the entry has no vector in the store.
std::vector<HnswCandidate> hnsw_search_layer(Metric metric, const HnswGraph& graph, std::span<const float> query,
                                             NodeId entry, std::uint64_t ef, std::uint64_t level,
                                             const VectorStore& store);

// The heuristic choice of at most `max_count` neighbours from candidates sorted by ascending distance.
std::vector<NodeId> hnsw_select_neighbors(Metric metric, std::span<const HnswCandidate> candidates,
                                          std::uint64_t max_count, const VectorStore& store);

}  // namespace varnoke
