// Template part of file_set.h.
#pragma once

#include <algorithm>

#include "core/database.h"

namespace varnoke {

template <class LocationOf>
std::vector<TopologyNodeEntry> topology_node_entries(const Database& db, LocationOf&& location_of) {
  std::vector<TopologyNodeEntry> entries;
  // Counts the node map alone; in paged mode the file nodes come on top, and the vector grows past
  // this.
  entries.reserve(db.nodes().size());
  for_each_live_node(db, [&](NodeId id, const NodeRef& node) {
    const PayloadLocation location = location_of(id);
    TopologyNodeEntry& entry = entries.emplace_back();
    entry.node_id = id;
    entry.slug = std::string(node.slug);
    entry.collection = std::string(node.collection);
    if (node.spatial_meta) entry.spatial_meta = *node.spatial_meta;
    entry.payload_offset = location.offset;
    entry.payload_len = location.length;
  });
  // The visit gives the map's nodes before the file nodes, so ids arrive unordered. Shadowed file
  // nodes are skipped, so no id repeats and an unstable sort is enough.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  return entries;
}

}  // namespace varnoke
