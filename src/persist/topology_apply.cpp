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

#include "absl/container/flat_hash_map.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "core/database_loader.h"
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

// Loads the node rows into the node model, each decoded as the model takes it: no copy of them all
// stands beside the node table.
void apply_nodes(Database& db, const TopologyDecoder& decoder) {
  DatabaseLoader::reserve_nodes(db, db.nodes().size() + decoder.node_count());
  DatabaseLoader::drop_query_columns(db);
  std::optional<SpatialMeta> meta;
  DatabaseLoader::load_nodes(
      db, decoder.node_count(), [&](std::size_t i) { return decoder.node_id(i); },
      [&](std::size_t i) {
        const DecodedTopologyNode row = decoder.node(i);
        meta = decoder.has_spatial_file() ? row.spatial_meta : payload_spatial_meta(db, row);
        return NodeModel::LoadedNode{row.node_id, row.slug, row.collection, meta ? &*meta : nullptr,
                                     PayloadLocation{row.payload_offset, row.payload_len}};
      });
}

// Records the name of each edge type the kept edges have; of two names of one hash, that of the
// later last edge stands, as edge by edge.
void record_type_names(Database& db, const std::vector<std::string>& names, std::span<const std::uint64_t> type_hashes,
                       const OutgoingEdges& out) {
  std::vector<std::uint32_t> used;
  for (std::uint32_t t = 0; t < names.size(); ++t) {
    if (out.last_edge_of_type[t] != OutgoingEdges::kNoEdge) used.push_back(t);
  }
  std::sort(used.begin(), used.end(),
            [&](std::uint32_t a, std::uint32_t b) { return out.last_edge_of_type[a] < out.last_edge_of_type[b]; });
  for (std::uint32_t t : used) DatabaseLoader::load_edge_type_name(db, type_hashes[t], names[t]);
}

// Places the outgoing lists' edges one by one, in edge order, each under the name its type hash
// ends with.
void place_edge_by_edge(Database& db, const std::vector<std::string>& names, std::span<const std::uint64_t> type_hashes,
                        const OutgoingEdges& out) {
  struct LastName {
    std::string_view name;
    std::uint64_t last_edge;
  };
  absl::flat_hash_map<std::uint64_t, LastName> name_of;
  for (std::uint32_t t = 0; t < names.size(); ++t) {
    const std::uint64_t last = out.last_edge_of_type[t];
    if (last == OutgoingEdges::kNoEdge) continue;
    auto [at, added] = name_of.try_emplace(type_hashes[t], LastName{names[t], last});
    if (!added && last > at->second.last_edge) at->second = LastName{names[t], last};
  }
  for (const EdgeStore::LoadedList& list : out.lists.lists) {
    for (const AdjEntry& entry : list.room) {
      DatabaseLoader::load_edge(db, list.id, entry.neighbour, entry.type_id, name_of.at(entry.type_id).name,
                                entry.meta);
    }
  }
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
  load_topology_into_memory(db, buffers, [] {});
}

void load_topology_into_memory(Database& db, const TopologyBuffers& buffers, absl::FunctionRef<void()> nodes_in) {
  const TopologyDecoder decoder(buffers);
  const std::vector<std::string>& names = decoder.edge_type_names();
  std::vector<std::uint64_t> type_hashes;
  type_hashes.reserve(names.size());
  for (const std::string& name : names) type_hashes.push_back(seahash(name));
  // A store that holds no lists takes each direction's lists whole.
  const bool at_once = db.edge_store().outgoing_lists().empty() && db.edge_store().incoming_lists().empty();
  auto store_meta = [&](NodeId source, std::uint32_t type_index, json::Value meta) {
    try {
      return DatabaseLoader::load_edge_meta(db, source, type_hashes[type_index], names[type_index], std::move(meta));
    } catch (const Error&) {
      return kNoMeta;  // the metadata cannot be held: the edge is kept without it
    }
  };
  OutgoingEdges out;
  std::optional<DecodedLists> in;
  bool out_placed = false;
  bool in_placed = false;
  // The nodes go to the node model and the edges to the edge store, the outgoing lists from
  // adj_fwd.bin apart from the incoming ones from adj_rev.bin: apart, they load side by side. Both
  // directions are decoded on the edges' thread beside the nodes, and the incoming lists placed
  // there after them; the outgoing lists are placed on the nodes' thread once the nodes are in. A
  // failed decode reaches the nodes' thread as well, and `nodes_in` runs there once the nodes are in.
  std::promise<void> out_decoded;
  const std::vector<std::exception_ptr> failures = side_by_side(
      [&] {
        try {
          out = decoder.decode_outgoing(type_hashes, store_meta);
          if (at_once) record_type_names(db, names, type_hashes, out);
        } catch (...) {
          out_decoded.set_exception(std::current_exception());
          throw;
        }
        out_decoded.set_value();
        if (!at_once || !out.incoming_readable) return;
        in = decoder.decode_incoming(type_hashes, out.meta_refs);
        if (in) in_placed = DatabaseLoader::load_incoming_edge_lists(db, *in->block, in->lists);
      },
      [&] {
        apply_nodes(db, decoder);
        nodes_in();
        out_decoded.get_future().get();
        if (at_once) out_placed = DatabaseLoader::load_outgoing_edge_lists(db, *out.lists.block, out.lists.lists);
      });
  // Damage of the nodes is told before damage of the edges.
  for (const std::exception_ptr& failure : {failures[1], failures[0]}) {
    if (failure) std::rethrow_exception(failure);
  }
  // adj_rev.bin is taken only where it holds what adj_fwd.bin holds, in the order the edges of each
  // target row would have had from it.
  const bool in_agrees = in && out.incoming_readable && in->edges == out.lists.edges && in->print == out.lists.print;
  if (!out_placed || !in_placed || !in_agrees) {
    // Lists one direction took are dropped; a store that held lists before keeps them.
    if (at_once) DatabaseLoader::drop_loaded_edge_lists(db);
    place_edge_by_edge(db, names, type_hashes, out);
    DatabaseLoader::recount_loose_ends(db);
    return;
  }
  // Every node row's lists belong to a node just loaded: only the endpoint rows' can be loose.
  DatabaseLoader::recount_loose_ends(db, std::span(out.lists.lists).subspan(out.lists.endpoint_lists_from),
                                     std::span(in->lists).subspan(in->endpoint_lists_from));
}

}  // namespace varnoke
