// Per-structure estimates of resident memory, in bytes.

#include "common/map_capacity.h"
#include "core/database.h"
#include "core/vector_ops.h"
#include "storage/edge_store.h"

namespace varnoke {

// The figures are estimates: reserved slots are multiplied by fixed byte sizes, so room that a
// table or list holds but does not use counts too.
std::vector<std::pair<std::string, std::uint64_t>> Database::memory_report() const {
  const NodeModelMemory model = nodes_.memory();

  // Both directions are added, because the store keeps a separate map of lists for each.
  std::uint64_t adjacency =
      (map_capacity(edge_store_.outgoing_lists()) + map_capacity(edge_store_.incoming_lists())) * 32;
  // Capacity, not size, is what a list occupies: one with room for 8 entries adds 8 * 24 = 192
  // bytes, even if it holds 3.
  for (const auto& [id, list] : edge_store_.outgoing_lists()) adjacency += list.capacity() * 24;
  for (const auto& [id, list] : edge_store_.incoming_lists()) adjacency += list.capacity() * 24;

  const VectorMemory vector_bytes = vector_memory(*this);
  // Int8 codes, compact and BM25 indexes are estimated by their subsystems as they land.
  return {
      {"nodes.map (NodeData inline)", model.node_capacity * 80},
      {"nodes.strings (slug+collection heap)", model.text_bytes},
      {"collections", model.member_capacity * 32 + model.member_slots * 8},
      {"vector_store (id index + mmap)", vector_bytes.vector_stores},
      {"hnsw_graph (fat)", vector_bytes.hnsw_graphs},
      {"int8_codes (fat)", 0},
      {"compact_index (disk-first CSR)", 0},
      {"bm25_index (in-RAM postings)", 0},
      {"edge_adjacency", adjacency},
      {"_sizeof NodeData", 72},
  };
}

}  // namespace varnoke
