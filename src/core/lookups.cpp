// Node and collection lookups: the in-memory maps first; the topology files of paged mode join as
// the second source of each lookup.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"

namespace varnoke {

NodeView Database::node_data(NodeId id) const {
  auto it = nodes.find(id);
  if (it != nodes.end()) return NodeView(&it->second);
  return NodeView();
}

std::optional<NodeId> Database::slug_id(std::string_view slug) const {
  const NodeId id = seahash(slug);
  auto it = nodes.find(id);
  if (it == nodes.end() || it->second.slug != slug) return std::nullopt;
  return id;
}

bool Database::contains_node(NodeId id) const { return nodes.contains(id); }

std::optional<PayloadLocation> Database::payload_location(NodeId id) const {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  return PayloadLocation{it->second.payload_offset, it->second.payload_len};
}

std::optional<json::Value> Database::node_payload_value(NodeId id) const {
  auto at = payload_location(id);
  if (!at) return std::nullopt;
  return payload_store.read_json_value(at->offset, at->length);
}

std::optional<std::string_view> Database::payload_json(NodeId id, std::string& scratch) const {
  auto at = payload_location(id);
  if (!at) return std::nullopt;
  return payload_store.json_text(at->offset, at->length, scratch);
}

std::vector<NodeId> Database::all_slugs() const {
  std::vector<NodeId> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, node] : nodes) ids.push_back(id);
  return ids;
}

std::vector<std::string> Database::collect_slugs_of_ids(std::span<const NodeId> ids) const {
  std::vector<std::string> slugs;
  slugs.reserve(ids.size());
  for (NodeId id : ids) {
    if (NodeView node = node_data(id)) slugs.push_back(node->slug);
  }
  return slugs;
}

IdListView Database::collection_members_of(std::uint64_t collection_hash) const {
  auto it = collection_members.find(collection_hash);
  if (it == collection_members.end()) return IdListView();
  return IdListView(std::span<const NodeId>(it->second));
}

std::optional<std::string_view> Database::collection_name(std::uint64_t collection_hash) const {
  auto it = collection_names.find(collection_hash);
  if (it == collection_names.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> Database::sorted_collection_names() const {
  absl::flat_hash_set<std::string_view> seen;
  for (const auto& [id, node] : nodes) {
    if (!node.collection.empty()) seen.insert(node.collection);
  }
  std::vector<std::string> names(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varnoke
