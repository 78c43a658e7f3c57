// HNSW graph operations over a field's vector store.
#include "vector/hnsw.h"

#include <cmath>

#include "storage/vector_file.h"
#include "vector/hnsw_layer.h"

namespace varnoke {

// Puts an id-based interface over a table that works in slots: callers pass node ids, and the
// methods look up the slot, change or read lists there, and translate back. Work that measures
// vectors goes through `with_distance`, which turns the runtime metric into a distance type for
// the templates in `hnsw_detail`. The table and `entry_point` are separate state, so insertion and
// removal have to keep the two in step.
HnswGraph HnswGraph::with_m(std::uint64_t m) {
  HnswGraph graph;
  graph.m = std::max<std::uint64_t>(m, 2);
  graph.m_max0 = 2 * graph.m;
  graph.level_mult = 1.0 / std::log(static_cast<double>(graph.m));
  graph.table.set_row_width(graph.m_max0);
  return graph;
}

void HnswGraph::clamp_parameters() {
  m = std::max<std::uint64_t>(m, 2);
  m_max0 = std::max(m_max0, m);
  // The negated test also catches NaN, which fails both comparisons. `m` is raised first because
  // ln 1 is 0 and would make the quotient infinite.
  if (!(level_mult > 0.0 && level_mult <= 1.0 / std::log(2.0))) level_mult = 1.0 / std::log(static_cast<double>(m));
}

// Scrambles id and counter into 53 bits, reads them as u in [0, 1) and scales -ln u. With m = 16,
// level_mult is about 0.361: u = 0.5 gives 0.25, so level 0, and u = 0.01 gives 1.66, so level 1.
// About one node in m gets above level 0.
std::uint64_t hnsw_node_level(NodeId id, std::uint64_t counter, double level_mult) {
  std::uint64_t x = id + counter * 0x5851f42d4c957f2dull;
  x ^= 0x9e3779b97f4a7c15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const std::uint64_t y = (x * 0x2545f4914f6cdd1dull) >> 11;
  const double u = static_cast<double>(y) * 0x1.0p-53;
  // The floor keeps the logarithm finite when u is 0. It also caps the draw: -ln 1e-15 is about
  // 34.5, so at the largest clamped level_mult, 1 / ln 2, the level is at most 49.
  const double level = -std::log(std::max(u, 1e-15)) * level_mult;
  // Truncation toward zero, saturating; NaN and negative values give 0.
  if (!(level >= 1.0)) return 0;
  // The bound is 2^64; converting a double that large to 64 bits is undefined, so this test must
  // precede the cast.
  if (level >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(level);
}

void HnswGraph::insert(Metric metric, NodeId id, const VectorStore& store, std::uint64_t ef_construction) {
  // The table's change record does not cover the entry point, so a copy is kept for the rollback.
  const std::optional<HnswEntryPoint> entry = entry_point;
  table.record_changes();
  try {
    hnsw_detail::with_distance(
        metric, [&](auto dist) { hnsw_detail::insert<decltype(dist)>(*this, id, store, ef_construction); });
  } catch (...) {
    table.take_back_changes();
    entry_point = entry;
    throw;
  }
  table.keep_changes();
}

std::vector<NodeId> HnswGraph::search_knn(Metric metric, std::span<const float> query, std::uint64_t k,
                                          std::uint64_t ef, const VectorStore& store) const {
  return hnsw_detail::with_distance(
      metric, [&](auto dist) { return hnsw_detail::search_knn<decltype(dist)>(*this, query, k, ef, store); });
}

void HnswGraph::remove_node(NodeId id) {
  const HnswSlot slot = table.find(id);
  if (slot != HnswTable::kNoSlot && table.present(slot)) {
    // The nodes it listed drop it from their lists; it stays a ghost for lists that still name it.
    std::vector<HnswSlot> listed;
    for (std::uint64_t level = 0; level < table.levels(slot); ++level) {
      const std::span<const HnswSlot> list = table.list(slot, level);
      listed.insert(listed.end(), list.begin(), list.end());
    }
    // The neighbours were copied out beforehand, because the loop below still needs them once the
    // node is dropped.
    table.drop(slot);
    for (HnswSlot n : listed) table.erase_from(n, slot);
  }
  if (entry_point && entry_point->id == id) entry_point = hnsw_detail::tallest_node(table, slot);
}

void HnswGraph::remove_node(Metric metric, NodeId id, const VectorStore& store) {
  // One inner list per level, taken before the removal discards them; the index is the level that
  // `reconnect` repairs.
  std::vector<std::vector<HnswSlot>> listed;
  const HnswSlot slot = table.find(id);
  if (slot != HnswTable::kNoSlot && table.present(slot)) {
    for (std::uint64_t level = 0; level < table.levels(slot); ++level) {
      const std::span<const HnswSlot> list = table.list(slot, level);
      listed.emplace_back(list.begin(), list.end());
    }
  }
  remove_node(id);
  if (listed.empty()) return;
  hnsw_detail::with_distance(metric, [&](auto dist) { hnsw_detail::reconnect<decltype(dist)>(*this, listed, store); });
}

std::uint64_t HnswGraph::memory_bytes() const { return table.memory_bytes(); }

bool HnswGraph::contains(NodeId id) const {
  const HnswSlot slot = table.find(id);
  // A removed node can keep its slot as a ghost, so finding a slot is not enough.
  return slot != HnswTable::kNoSlot && table.present(slot);
}

HnswLists HnswGraph::lists(NodeId id) const {
  HnswLists lists;
  const HnswSlot slot = table.find(id);
  if (slot == HnswTable::kNoSlot) return lists;
  for (std::uint64_t level = 0; level < table.levels(slot); ++level) {
    std::vector<NodeId>& ids = lists.emplace_back();
    for (HnswSlot n : table.list(slot, level)) ids.push_back(table.id(n));
  }
  return lists;
}

void HnswGraph::set_lists(NodeId id, const HnswLists& lists) {
  const HnswSlot slot = table.slot_of(id);
  table.reset(slot, lists.size());
  std::vector<HnswSlot> slots;
  for (std::size_t level = 0; level < lists.size(); ++level) {
    slots.clear();
    // A neighbour gets a slot here even if its own lists are set later, so nodes may be restored
    // in any order. That order decides the slot numbers, and with them the order of `ids()`.
    for (NodeId n : lists[level]) slots.push_back(table.slot_of(n));
    table.assign(slot, level, slots);
  }
}

std::vector<NodeId> HnswGraph::ids() const {
  std::vector<NodeId> ids;
  ids.reserve(table.size());
  for (HnswSlot slot = 0; slot < table.slot_count(); ++slot) {
    if (table.present(slot)) ids.push_back(table.id(slot));
  }
  return ids;
}

// Compares by id, since equal graphs may number their slots differently. Order within a list
// counts. With equal sizes, finding each of this graph's ids in the other is enough.
bool HnswGraph::operator==(const HnswGraph& other) const {
  if (m != other.m || m_max0 != other.m_max0 || level_mult != other.level_mult || entry_point != other.entry_point ||
      size() != other.size()) {
    return false;
  }
  for (NodeId id : ids()) {
    if (!other.contains(id) || lists(id) != other.lists(id)) return false;
  }
  return true;
}

std::vector<HnswCandidate> hnsw_search_layer(Metric metric, const HnswGraph& graph, std::span<const float> query,
                                             NodeId entry, std::uint64_t ef, std::uint64_t level,
                                             const VectorStore& store) {
  std::vector<HnswCandidate> found;
  hnsw_detail::with_distance(metric, [&](auto dist) {
    hnsw_detail::Scratch& s = hnsw_detail::thread_scratch();
    const DistanceFrom<decltype(dist)> from_query(query);
    hnsw_detail::search_layer<decltype(dist)>(graph.table, from_query, entry, ef, level, store, s, s.found);
    // Copied out because `s.found` belongs to the thread's scratch, which later searches reuse.
    for (const hnsw_detail::SlotCandidate& c : s.found) found.push_back({c.id, c.distance});
  });
  return found;
}

std::vector<NodeId> hnsw_select_neighbors(Metric metric, std::span<const HnswCandidate> candidates,
                                          std::uint64_t max_count, const VectorStore& store) {
  std::vector<NodeId> chosen;
  hnsw_detail::with_distance(metric, [&](auto dist) {
    hnsw_detail::Scratch& s = hnsw_detail::thread_scratch();
    hnsw_detail::select_neighbors<decltype(dist), HnswCandidate>(candidates, max_count, store, s, s.picked);
    // `s.picked` holds indices into `candidates`, not ids or slots.
    for (std::size_t i : s.picked) chosen.push_back(candidates[i].id);
  });
  return chosen;
}

}  // namespace varnoke
