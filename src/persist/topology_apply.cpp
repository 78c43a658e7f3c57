#include "persist/topology_apply.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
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

// The spatial meta a node row's payload gives, for a set without spatial.bin.
std::optional<SpatialMeta> payload_spatial_meta(const Database& db, const DecodedTopologyNode& node) {
  std::optional<json::Value> payload = db.payload_store().read_json_value(node.payload_offset, node.payload_len);
  if (!payload) return std::nullopt;
  return spatial_meta_of(*payload);
}

// Loads the decoded nodes into the node model, then lets their rows go: what is left of the load
// needs only the edges, and the rows (a hundred bytes a node) would stand beside the lists it
// builds.
void apply_nodes(Database& db, DecodedTopology& topology) {
  db.reserve_nodes(db.nodes().size() + topology.nodes.size());
  db.drop_query_columns();
  if (!topology.has_spatial_file) {
    for (DecodedTopologyNode& row : topology.nodes) row.spatial_meta = payload_spatial_meta(db, row);
  }
  std::vector<NodeModel::LoadedNode> rows;
  rows.reserve(topology.nodes.size());
  for (const DecodedTopologyNode& row : topology.nodes) {
    rows.push_back(NodeModel::LoadedNode{row.node_id, row.slug, row.collection,
                                         row.spatial_meta ? &*row.spatial_meta : nullptr,
                                         PayloadLocation{row.payload_offset, row.payload_len}});
  }
  db.load_nodes(rows);
  std::vector<DecodedTopologyNode>().swap(topology.nodes);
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

// How a load's edges are placed: their types' hashes and metadata indexes, and whether each
// direction's lists go in whole (see place_outgoing) rather than edge by edge.
struct EdgePlacement {
  std::vector<std::uint64_t> type_hashes;
  std::vector<MetaRef> refs;
  bool at_once = false;
};

// Stores the edges' metadata and type names; the lists are placed after.
EdgePlacement prepare_edges(Database& db, DecodedTopology& topology) {
  EdgePlacement placement;
  const std::vector<std::string>& names = topology.edge_type_names;
  placement.type_hashes.reserve(names.size());
  for (const std::string& name : names) placement.type_hashes.push_back(seahash(name));
  placement.refs = store_edge_metas(db, topology, placement.type_hashes);
  // Two names of one hash: the name the last edge gives stands, which only the edge by edge
  // placement keeps.
  const bool distinct_hashes =
      absl::flat_hash_set<std::uint64_t>(placement.type_hashes.begin(), placement.type_hashes.end()).size() ==
      placement.type_hashes.size();
  placement.at_once =
      distinct_hashes && db.edge_store().outgoing_lists().empty() && db.edge_store().incoming_lists().empty();
  if (placement.at_once) {
    std::vector<bool> used(names.size());
    for (const DecodedTopologyEdge& edge : topology.edges) used[edge.type_index] = true;
    for (std::size_t t = 0; t < names.size(); ++t) {
      if (used[t]) db.load_edge_type_name(placement.type_hashes[t], names[t]);
    }
  }
  return placement;
}

// The outgoing list of every row, carved from one block: a row's edges lie together already.
// False when the store would not take them.
bool place_outgoing(Database& db, const DecodedTopology& topology, const EdgePlacement& placement) {
  const std::size_t rows = topology.row_ids.size();
  std::vector<EdgeStore::LoadedList> out;
  std::size_t lists = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (topology.edge_start[r + 1] > topology.edge_start[r]) ++lists;
  }
  out.reserve(lists);
  EdgeStore::ListBlock block(lists, topology.edges.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t begin = topology.edge_start[r];
    const std::uint64_t end = topology.edge_start[r + 1];
    if (begin == end) continue;
    const std::span<AdjEntry> room = block.carve(end - begin);
    out.push_back(EdgeStore::LoadedList{*topology.row_ids[r], room});
    AdjEntry* next = room.data();
    for (std::uint64_t e = begin; e < end; ++e) {
      const DecodedTopologyEdge& edge = topology.edges[e];
      *next++ = AdjEntry{edge.target, placement.type_hashes[edge.type_index], meta_of(edge, placement.refs)};
    }
  }
  return db.load_outgoing_edge_lists(block, out);
}

// The incoming list of every row, carved from one block: the entries are counted per target row,
// then each list is carved at its count and filled target by target in edge order (a counting sort
// straight into the lists). False when the store would not take them.
bool place_incoming(Database& db, const DecodedTopology& topology, const EdgePlacement& placement) {
  const std::size_t rows = topology.row_ids.size();
  const std::vector<DecodedTopologyEdge>& edges = topology.edges;
  // The target rows' counters are read a few edges ahead: read as the edges come, each would wait
  // for memory.
  constexpr std::size_t kAhead = 16;
  std::vector<std::uint64_t> counts(rows);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    if (e + kAhead < edges.size()) __builtin_prefetch(&counts[edges[e + kAhead].target_row]);
    ++counts[edges[e].target_row];
  }
  std::size_t lists = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (counts[r] > 0) ++lists;
  }
  // Each target row's list, and where its next entry goes.
  std::vector<EdgeStore::LoadedList> in;
  in.reserve(lists);
  EdgeStore::ListBlock block(lists, edges.size());
  std::vector<AdjEntry*> next(rows, nullptr);
  for (std::size_t r = 0; r < rows; ++r) {
    if (counts[r] == 0) continue;
    const std::span<AdjEntry> room = block.carve(counts[r]);
    in.push_back(EdgeStore::LoadedList{*topology.row_ids[r], room});
    next[r] = room.data();
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t begin = topology.edge_start[r];
    const std::uint64_t end = topology.edge_start[r + 1];
    if (begin == end) continue;
    const NodeId source = *topology.row_ids[r];
    for (std::uint64_t e = begin; e < end; ++e) {
      if (e + kAhead < edges.size()) __builtin_prefetch(&next[edges[e + kAhead].target_row]);
      if (e + kAhead / 2 < edges.size()) __builtin_prefetch(next[edges[e + kAhead / 2].target_row], 1);
      const DecodedTopologyEdge& edge = edges[e];
      *next[edge.target_row]++ =
          AdjEntry{source, placement.type_hashes[edge.type_index], meta_of(edge, placement.refs)};
    }
  }
  return db.load_incoming_edge_lists(block, in);
}

void place_edge_by_edge(Database& db, const DecodedTopology& topology, const EdgePlacement& placement) {
  const std::vector<std::string>& names = topology.edge_type_names;
  for_each_edge(topology, [&](NodeId source, const DecodedTopologyEdge& edge) {
    db.load_edge(source, edge.target, placement.type_hashes[edge.type_index], names[edge.type_index],
                 meta_of(edge, placement.refs));
  });
}

// Runs both, side by side when the caller may use two CPUs, and returns their failures (first's,
// then second's). `first` always starts before `second` when they do not run side by side (one CPU,
// or no thread to be had), so `second` may wait for what `first` tells it; never the other way.
template <class First, class Second>
std::vector<std::exception_ptr> side_by_side(First&& first, Second&& second) {
  if (caller_cpu_count() < 2) {
    std::vector<std::exception_ptr> failures(2);
    try {
      first();
    } catch (...) {
      failures[0] = std::current_exception();
    }
    try {
      second();
    } catch (...) {
      failures[1] = std::current_exception();
    }
    return failures;
  }
  return run_on_threads(2, [&](std::size_t share) {
    if (share == 0) {
      first();
    } else {
      second();
    }
  });
}

}  // namespace

void load_topology_into_memory(Database& db, const TopologyBuffers& buffers) {
  const TopologyDecoder decoder(buffers);
  DecodedTopology topology;
  EdgePlacement placement;
  bool out_placed = false;
  bool in_placed = false;
  // The nodes go to the node model and the edges to the edge store, the outgoing lists apart from
  // the incoming ones: apart, they load side by side. The edges are decoded beside the nodes; then
  // the incoming lists, the longer to place, go on the edges' thread, the outgoing ones on the
  // nodes' thread once the nodes are in. A failed decode reaches the nodes' thread as well.
  std::promise<void> edges_decoded;
  const std::vector<std::exception_ptr> failures = side_by_side(
      [&] {
        try {
          decoder.decode_edges(topology);
          placement = prepare_edges(db, topology);
        } catch (...) {
          edges_decoded.set_exception(std::current_exception());
          throw;
        }
        edges_decoded.set_value();
        if (placement.at_once) in_placed = place_incoming(db, topology, placement);
      },
      [&] {
        decoder.decode_nodes(topology);
        apply_nodes(db, topology);
        edges_decoded.get_future().get();
        if (placement.at_once) out_placed = place_outgoing(db, topology, placement);
      });
  // Damage of the nodes is told before damage of the edges.
  for (const std::exception_ptr& failure : {failures[1], failures[0]}) {
    if (failure) std::rethrow_exception(failure);
  }
  if (!out_placed || !in_placed) {
    // Lists one direction took are dropped; a store that held lists before keeps them.
    if (placement.at_once) db.drop_loaded_edge_lists();
    place_edge_by_edge(db, topology, placement);
  }
  db.recount_loose_ends();
}

}  // namespace varnoke
