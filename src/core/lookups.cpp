// Node and collection lookups: the in-memory maps first; the topology files of paged mode join as
// the second source of each lookup.
#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/topology_lookups.h"
#include "storage/topology.h"

namespace varnoke {

NodeView Database::node_data(NodeId id) const {
  if (std::optional<NodeRef> node = nodes_.find(id)) return NodeView(*node);
  return topology_node_view(*this, id);
}

std::optional<NodeSlug> Database::node_slug(NodeId id) const {
  if (std::optional<NodeSlug> node = nodes_.slug_at(id)) return node;
  return topology_node_slug(*this, id);
}

void Database::learn_slug_key(NodeId id, std::string_view key_text) const {
  if (nodes_.contains(id)) return nodes_.learn_slug_key(id, key_text);
  learn_topology_slug_key(*this, id, key_text);
}

// The id is the hash of the slug, so a hit proves only that the hashes agree and the stored text
// must be compared too. A memory node with another slug ends the search at once, as the id is
// already taken by that node.
std::optional<NodeId> Database::slug_id(std::string_view slug) const {
  const NodeId id = seahash(slug);
  if (std::optional<NodeRef> node = nodes_.find(id))
    return node->slug == slug ? std::optional<NodeId>(id) : std::nullopt;
  if (!topology_.files()) return std::nullopt;
  const std::optional<std::uint64_t> row = topology_live_row(*this, id);
  if (!row || topology_.files()->slug(*row) != slug) return std::nullopt;
  return id;
}

bool Database::contains_node(NodeId id) const {
  return nodes_.contains(id) || topology_live_row(*this, id).has_value();
}

bool Database::node_in_collection(NodeId id, std::string_view collection) const {
  std::optional<std::string_view> held = nodes_.collection_of(id);
  if (!held) held = topology_node_collection(*this, id);
  return held && *held == collection;
}

// False whenever topology files are open, whatever their rows hold, so only a true answer says
// something about the nodes.
bool Database::all_nodes_in(std::uint64_t collection_hash) const {
  return !topology_.files() && nodes_.holds_only(collection_hash);
}

bool Database::all_nodes_collected() const { return !topology_.files() && nodes_.all_in_named_collections(); }

// Filters `ids` in place, keeping their order and any repeats. Memory answers first, and ids it
// does not hold go to the files in one batch. Take ids 10, 20, 30, with 10 in memory in the
// collection, 20 on file in it and 30 in memory elsewhere: `on_file` is {20}, `at` is {1}, `keep`
// is 1, 1, 0, and 10 and 20 remain. `file_slugs`, when given, ends up parallel to `ids`, with
// nullopt for memory nodes.
void Database::retain_in_collection(std::vector<NodeId>& ids, std::string_view collection,
                                    std::vector<std::optional<NodeSlug>>* file_slugs) const {
  constexpr std::size_t kAhead = 8;
  // Primes the first eight; the loop below then asks for the id eight places ahead. With 20 ids,
  // step 0 requests index 8 and step 11 the last one.
  for (std::size_t i = 0; i < std::min(kAhead, ids.size()); ++i) nodes_.prefetch(ids[i]);
  std::vector<char> keep(ids.size(), 0);
  std::vector<NodeId> on_file;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) nodes_.prefetch(ids[i + kAhead]);
    if (const std::optional<std::string_view> held = nodes_.collection_of(ids[i])) {
      keep[i] = *held == collection;
    } else {
      on_file.push_back(ids[i]);
      at.push_back(i);
    }
  }
  std::vector<std::optional<NodeSlug>> slugs;
  const std::vector<char> filed = topology_in_collection(*this, on_file, collection, file_slugs ? &slugs : nullptr);
  if (file_slugs != nullptr) file_slugs->assign(ids.size(), std::nullopt);
  // `at[j]` is the place in `ids` that `on_file[j]` came from, so the batch must answer in the
  // order it was asked.
  for (std::size_t j = 0; j < at.size(); ++j) {
    keep[at[j]] = filed[j];
    if (file_slugs != nullptr) (*file_slugs)[at[j]] = slugs[j];
  }
  // `kept` never passes `i`, so moving entries down overwrites none that is still to be read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!keep[i]) continue;
    if (file_slugs != nullptr) (*file_slugs)[kept] = (*file_slugs)[i];
    ids[kept++] = ids[i];
  }
  ids.resize(kept);
  if (file_slugs != nullptr) file_slugs->resize(kept);
}

std::optional<PayloadLocation> Database::payload_location(NodeId id) const {
  if (std::optional<PayloadLocation> at = nodes_.location(id)) return at;
  return topology_payload_location(*this, id);
}

// Falls back to the id in decimal when no slug can be found for it.
void Database::throw_damaged_payload(NodeId id, PayloadFault fault) const {
  const std::optional<NodeSlug> node = node_slug(id);
  const std::string name = node ? "'" + std::string(node->slug) + "'" : std::to_string(id);
  throw_damaged_payload_of(name, fault);
}

// Names the node behind a damaged read that is known only by its bytes: it looks for a payload
// whose stored start equals them, through memory nodes first and then file nodes, and the first
// match gives the name. With nothing to search by, or no match, the error goes out as it came.
void Database::throw_damaged_payload(const DamagedPayload& damaged) const {
  const std::string_view bytes = damaged.bytes();
  if (dir().empty() || bytes.empty()) throw damaged;
  std::string stored;
  // A read of a node's payload begins at its place (a preview reads only its head).
  const auto holds = [&](std::uint64_t offset, std::uint32_t length) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // The length test comes first and spares a read: for 100 damaged bytes an 80-byte payload is
    // passed over, while one of 250 bytes has its first 100 compared.
    return length >= size && payload_store_.backend().read_inside(offset, size, stored) && stored == bytes;
  };
  std::optional<std::string> owner;
  nodes_.for_each_location([&](NodeId id, PayloadLocation at) {
    // The walk has no early exit, so testing `owner` first keeps the remaining nodes from being
    // read once one matched.
    if (!owner && holds(at.offset, at.length)) owner = std::string(nodes_.find(id)->slug);
  });
  if (!owner) {
    for_each_topology_node(*this, [&](NodeId, const NodeData& node) {
      if (!owner && holds(node.payload_offset, node.payload_len)) owner = node.slug;
    });
  }
  if (!owner) throw damaged;
  throw_damaged_payload_of("'" + *owner + "'", damaged.fault());
}

std::optional<json::Value> Database::node_payload_value(NodeId id) const {
  auto at = payload_location(id);
  if (!at) return std::nullopt;
  return reading_payload_of(id, [&] { return payload_store_.read_json_value(at->offset, at->length); });
}

// The returned view may point into `scratch`, so keep that alive and unchanged while the text is
// in use.
std::optional<std::string_view> Database::payload_json(NodeId id, std::string& scratch) const {
  auto at = payload_location(id);
  if (!at) return std::nullopt;
  return reading_payload_of(id, [&] { return payload_store_.json_text(at->offset, at->length, scratch); });
}

// The sum holds only while the files' count leaves out rows that a memory node replaces.
std::uint64_t Database::node_count() const { return nodes_.size() + topology_node_count(*this); }

std::vector<NodeId> Database::all_slugs() const {
  std::vector<NodeId> ids;
  append_topology_node_ids(*this, ids);
  // Reserving after the file ids are in lets the memory ids follow without another growth.
  ids.reserve(ids.size() + nodes_.size());
  nodes_.for_each([&](NodeId id, const NodeRef&) { ids.push_back(id); });
  return ids;
}

// Ids without a node are skipped, so the result can be shorter than `ids` and positions need not
// match.
std::vector<std::string> Database::collect_slugs_of_ids(std::span<const NodeId> ids) const {
  std::vector<std::string> slugs;
  slugs.reserve(ids.size());
  for (NodeId id : ids) {
    if (NodeView node = node_data(id)) slugs.emplace_back(node->slug);
  }
  return slugs;
}

// Gives a range over an existing list where one source is enough, and builds a vector only when
// the two must be merged. File members 1, 2, 3 with 2 hidden, and 9 in memory, give 1, 3, 9.
IdListView Database::collection_members_of(std::uint64_t collection_hash) const {
  const IdSequence* members = nodes_.members(collection_hash);
  const std::optional<FileMembers> filed = topology_file_members(*this, collection_hash);
  if (!filed) {
    if (members == nullptr) return IdListView();
    return IdListView(IdRange(*members));
  }
  // The files' list itself while nothing of it is hidden and nothing joined since.
  if (filed->hidden.empty() && (members == nullptr || members->empty())) return IdListView(IdRange(*filed->list));
  std::vector<NodeId> ids = filed->live_ids();
  // Memory members are the nodes written since the open, never shadowed file rows.
  if (members != nullptr) ids.insert(ids.end(), members->begin(), members->end());
  return IdListView(std::move(ids));
}

// Orders `ids` as the collection lists them. Ids that are not members drop out, and one listed in
// several memory slots comes out once per slot.
std::vector<NodeId> Database::in_member_order(std::uint64_t collection_hash, std::span<const NodeId> ids) const {
  const IdSequence* members = nodes_.members(collection_hash);
  if (ids.size() == 1) {
    // One id is in order already: only how often it is listed counts.
    std::vector<NodeId> out;
    if (topology_member_row(*this, collection_hash, ids.front())) {
      out.push_back(ids.front());
    } else if (members != nullptr) {
      members->for_each_slot_of(ids.front(), [&](std::size_t) { out.push_back(ids.front()); });
    }
    return out;
  }
  // File members come first, in row order; then the node map's, in slot order.
  std::vector<std::tuple<bool, std::uint64_t, NodeId>> placed;
  for (NodeId id : ids) {
    if (const std::optional<std::uint64_t> row = topology_member_row(*this, collection_hash, id)) {
      placed.emplace_back(false, *row, id);
    } else if (members != nullptr) {
      members->for_each_slot_of(id, [&](std::size_t slot) { placed.emplace_back(true, slot, id); });
    }
  }
  // Tuples compare the flag first, and false sorts before true. With 7 in memory slot 0, 4 in file
  // row 5 and 9 in file row 2, the result is 9, 4, 7.
  std::sort(placed.begin(), placed.end());
  std::vector<NodeId> out;
  out.reserve(placed.size());
  for (const auto& entry : placed) out.push_back(std::get<2>(entry));
  return out;
}

// `visit` returns false to stop. The file walk's end does not tell whether it was cut short, so
// `stopped` remembers it; without that, memory members would still be visited after a stop.
void Database::visit_collection_members(std::uint64_t collection_hash, absl::FunctionRef<bool(NodeId)> visit) const {
  bool stopped = false;
  visit_topology_collection_ids(*this, collection_hash, [&](NodeId id) {
    stopped = !visit(id);
    return !stopped;
  });
  if (stopped) return;
  if (const IdSequence* members = nodes_.members(collection_hash)) {
    for (NodeId id : *members) {
      if (!visit(id)) return;
    }
  }
}

std::optional<std::string_view> Database::collection_name(std::uint64_t collection_hash) const {
  if (std::optional<std::string_view> name = nodes_.collection_name(collection_hash)) return name;
  return topology_collection_name(*this, collection_hash);
}

std::vector<std::string> Database::sorted_collection_names() const {
  // Holds views, so a name found in both sources appears once without being copied; the text
  // behind them must last until the strings are built below.
  absl::flat_hash_set<std::string_view> seen;
  for (std::string_view name : nodes_.held_collection_names()) {
    room_for_one(seen);
    seen.insert(name);
  }
  for (std::string_view name : topology_collection_names(*this)) {
    if (name.empty()) continue;
    room_for_one(seen);
    seen.insert(name);
  }
  std::vector<std::string> names(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varnoke
