#include "persist/topology_apply.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "geo/geometry.h"
#include "storage/topology_load.h"

namespace varnoke {

namespace {

std::unique_ptr<SpatialMeta> node_spatial_meta(const Database& db, bool has_spatial_file,
                                               const TopologyNodeEntry& node) {
  if (has_spatial_file) return node.spatial_meta ? std::make_unique<SpatialMeta>(*node.spatial_meta) : nullptr;
  std::optional<json::Value> payload = db.payload_store().read_json_value(node.payload_offset, node.payload_len);
  if (!payload) return nullptr;
  std::optional<SpatialMeta> meta = spatial_meta_of(*payload);
  return meta ? std::make_unique<SpatialMeta>(*meta) : nullptr;
}

void apply_nodes(Database& db, DecodedTopology& topology) {
  db.reserve_nodes(db.nodes().size() + topology.nodes.size());
  db.drop_query_columns();
  // Each record's place is asked for a few nodes ahead: found as the nodes come, each would wait for
  // memory.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < topology.nodes.size(); ++i) {
    if (i + kAhead < topology.nodes.size()) db.nodes().prefetch(topology.nodes[i + kAhead].node_id);
    TopologyNodeEntry& row = topology.nodes[i];
    NodeData node;
    node.slug = std::move(row.slug);
    node.collection = row.collection;
    node.spatial_meta = node_spatial_meta(db, topology.has_spatial_file, row);
    node.payload_offset = row.payload_offset;
    node.payload_len = row.payload_len;
    db.load_node(row.node_id, node);
  }
}

// Calls visit(source id, edge) for every edge in order.
template <class Visit>
void for_each_edge(const DecodedTopology& topology, Visit&& visit) {
  for (std::size_t r = 0; r + 1 < topology.edge_start.size(); ++r) {
    for (std::uint64_t e = topology.edge_start[r]; e < topology.edge_start[r + 1]; ++e) {
      visit(*topology.row_ids[r], topology.edges[e]);
    }
  }
}

// Each edge's metadata index, in edge order as one edge at a time would store it; metadata that
// cannot be held leaves its edge without one.
std::vector<MetaRef> store_edge_metas(Database& db, DecodedTopology& topology,
                                      const std::vector<std::uint64_t>& type_hashes) {
  std::vector<MetaRef> refs(topology.metas.size(), kNoMeta);
  if (topology.metas.empty()) return refs;
  for_each_edge(topology, [&](NodeId source, const DecodedTopologyEdge& edge) {
    if (edge.meta == DecodedTopologyEdge::kNoDecodedMeta) return;
    MetaRef ref = kNoMeta;
    try {
      ref = db.load_edge_meta(source, type_hashes[edge.type_index], topology.edge_type_names[edge.type_index],
                              std::move(topology.metas[edge.meta]));
    } catch (const Error&) {
      // The metadata cannot be held: keep the edge without it.
    }
    refs[edge.meta] = ref;
  });
  return refs;
}

MetaRef meta_of(const DecodedTopologyEdge& edge, const std::vector<MetaRef>& refs) {
  return edge.meta == DecodedTopologyEdge::kNoDecodedMeta ? kNoMeta : refs[edge.meta];
}

// The lists of every row in both directions, each allocated once at its size. A row's outgoing
// edges lie together already; the incoming entries are counted per target row, then laid out
// target by target in edge order (a counting sort), so that each list is one copy. False when the
// store would not take them.
bool place_lists_at_once(Database& db, const DecodedTopology& topology, const std::vector<std::uint64_t>& type_hashes,
                         const std::vector<MetaRef>& refs) {
  const std::size_t rows = topology.row_ids.size();
  std::vector<EdgeStore::LoadedList> out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (topology.edge_start[r + 1] > topology.edge_start[r]) out.emplace_back();
  }
  // The target rows' counters are read a few edges ahead: read as the edges come, each would wait
  // for memory.
  constexpr std::size_t kAhead = 16;
  const std::vector<DecodedTopologyEdge>& edges = topology.edges;
  std::vector<std::uint64_t> in_start(rows + 1);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    if (e + kAhead < edges.size()) __builtin_prefetch(&in_start[edges[e + kAhead].target_row + 1]);
    ++in_start[edges[e].target_row + 1];
  }
  std::size_t in_lists = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (in_start[r + 1] > 0) ++in_lists;
    in_start[r + 1] += in_start[r];
  }
  std::vector<AdjEntry> incoming(topology.edges.size());
  std::vector<std::uint64_t> next(in_start.begin(), in_start.end() - 1);
  std::size_t o = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t begin = topology.edge_start[r];
    const std::uint64_t end = topology.edge_start[r + 1];
    if (begin == end) continue;
    const NodeId source = *topology.row_ids[r];
    std::vector<AdjEntry>& list = out[o].second;
    out[o++].first = source;
    list.reserve(end - begin);
    for (std::uint64_t e = begin; e < end; ++e) {
      if (e + kAhead < edges.size()) __builtin_prefetch(&next[edges[e + kAhead].target_row]);
      if (e + kAhead / 2 < edges.size()) __builtin_prefetch(&incoming[next[edges[e + kAhead / 2].target_row]]);
      const DecodedTopologyEdge& edge = edges[e];
      const std::uint64_t type_id = type_hashes[edge.type_index];
      const MetaRef meta = meta_of(edge, refs);
      list.push_back(AdjEntry{edge.target, type_id, meta});
      incoming[next[edge.target_row]++] = AdjEntry{source, type_id, meta};
    }
  }
  std::vector<EdgeStore::LoadedList> in;
  in.reserve(in_lists);
  for (std::size_t r = 0; r < rows; ++r) {
    if (in_start[r + 1] == in_start[r]) continue;
    in.emplace_back(*topology.row_ids[r],
                    std::vector<AdjEntry>(incoming.begin() + static_cast<std::ptrdiff_t>(in_start[r]),
                                          incoming.begin() + static_cast<std::ptrdiff_t>(in_start[r + 1])));
  }
  return db.load_edge_lists(out, in);
}

void apply_edges(Database& db, DecodedTopology& topology) {
  const std::vector<std::string>& names = topology.edge_type_names;
  std::vector<std::uint64_t> type_hashes;
  type_hashes.reserve(names.size());
  for (const std::string& name : names) type_hashes.push_back(seahash(name));
  const std::vector<MetaRef> refs = store_edge_metas(db, topology, type_hashes);
  // Two names of one hash: the name the last edge gives stands, which only the edge by edge
  // placement below keeps.
  const bool distinct_hashes =
      absl::flat_hash_set<std::uint64_t>(type_hashes.begin(), type_hashes.end()).size() == type_hashes.size();
  if (distinct_hashes) {
    std::vector<bool> used(names.size());
    for (const DecodedTopologyEdge& edge : topology.edges) used[edge.type_index] = true;
    for (std::size_t t = 0; t < names.size(); ++t) {
      if (used[t]) db.load_edge_type_name(type_hashes[t], names[t]);
    }
    if (place_lists_at_once(db, topology, type_hashes, refs)) return;
  }
  for_each_edge(topology, [&](NodeId source, const DecodedTopologyEdge& edge) {
    db.load_edge(source, edge.target, type_hashes[edge.type_index], names[edge.type_index], meta_of(edge, refs));
  });
}

}  // namespace

void load_topology_into_memory(Database& db, const TopologyBuffers& buffers) {
  const TopologyDecoder decoder(buffers);
  DecodedTopology topology;
  // The nodes go to the node model and the edges to the edge store: apart, they load side by side
  // when the caller may use two CPUs.
  auto load_nodes = [&] {
    decoder.decode_nodes(topology);
    apply_nodes(db, topology);
  };
  auto load_edges = [&] {
    decoder.decode_edges(topology);
    apply_edges(db, topology);
  };
  if (caller_cpu_count() > 1) {
    for (const std::exception_ptr& failure : run_on_threads(2, [&](std::size_t share) {
           if (share == 0) {
             load_nodes();
           } else {
             load_edges();
           }
         })) {
      if (failure) std::rethrow_exception(failure);
    }
  } else {
    load_nodes();
    load_edges();
  }
  db.recount_loose_ends();
}

}  // namespace varnoke
