// Edge lookups: adjacency views, single edges, path rows, edge metadata, and the listings and
// summaries of the in-memory edges that the binding returns.
#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "common/flat_table.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "core/topology_lookups.h"
#include "storage/topology.h"

namespace varnoke {

namespace {

EdgeListView borrowed_list(const AdjList* list) {
  return list != nullptr ? EdgeListView(AdjRange(*list)) : EdgeListView();
}

std::optional<std::string> slug_of(const Database& db, NodeId id) {
  if (std::optional<NodeRef> node = db.nodes().find(id)) return std::string(node->slug);
  if (NodeView node = topology_node_view(db, id)) return std::string(node->slug);
  return std::nullopt;
}

std::optional<std::string_view> type_name_view(const Database& db, std::uint64_t type_id) {
  if (std::optional<std::string_view> name = db.edge_store().type_name(type_id)) return name;
  return topology_edge_type_name(db, type_id);
}

std::optional<std::string> type_name_of(const Database& db, std::uint64_t type_id) {
  std::optional<std::string_view> name = type_name_view(db, type_id);
  if (!name) return std::nullopt;
  return std::string(*name);
}

EdgeRow edge_row(const Database& db, std::optional<std::string> from, std::optional<std::string> to,
                 const AdjEntry& entry) {
  return EdgeRow{std::move(from), std::move(to), type_name_of(db, entry.type_id), db.edge_meta_object(entry),
                 entry.type_id};
}

// Edges of one direction: the live file edges first, then the in-memory ones.
EdgeListView edge_list(const Database& db, EdgeDirection direction, NodeId id) {
  const AdjList* memory =
      direction == EdgeDirection::Outgoing ? db.edge_store().outgoing(id) : db.edge_store().incoming(id);
  if (!has_topology_adjacency(db, id)) return borrowed_list(memory);
  std::vector<AdjEntry> entries;
  append_topology_edges(db, direction, id, entries);
  if (memory != nullptr) entries.insert(entries.end(), memory->begin(), memory->end());
  return EdgeListView(std::move(entries));
}

// The collection name of a live node, viewing the node model's or the files' names (each name at
// one place for the whole call); none for a missing node or one without a collection.
std::optional<std::string_view> live_collection(const Database& db, NodeId id) {
  std::optional<std::string_view> name = db.nodes().collection_of(id);
  if (!name) name = topology_node_collection(db, id);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// Whether `name` hashes to `hash`, `hashed` being a name known to hash to it: collections are told apart by
// their hashes, and most names met are that one.
bool hashes_to(std::string_view name, std::string_view hashed, std::uint64_t hash) {
  return name == hashed || seahash(name) == hash;
}

// Asks for the place of the node's outgoing list. Opaque to its callers, with the map's prefetch
// inlined into it: g++ 12 drops a call to a function whose only effect is a prefetch.
[[gnu::noipa, gnu::flatten]] void prefetch_out_list(const EdgeStore& store, NodeId id) {
  store.outgoing_lists().prefetch(id);
}

// A live member of a collection with its outgoing edges (see visit_live_sources).
struct Source {
  NodeId id = 0;
  std::string_view collection;
  EdgeListView out;
};

// Visits once each live node whose collection name hashes to `hash`, with that name and its
// outgoing edges, until `visit` returns false: the collection's members (file members first, in row
// order, then the in-memory ones in the order of their latest put), so the walk costs the
// collection, not the database. A listed id that left the collection is passed over, and one listed
// twice visited once. Members go in runs whose records, adjacency and (when `visit` reads them)
// neighbours' records are asked for together, so that the walk waits on memory once a run rather than once a lookup;
// the runs start short for a walk that stops early.
void visit_live_sources(const Database& db, std::uint64_t hash, std::string_view hashed, bool reads_neighbours,
                        absl::FunctionRef<bool(const Source&)> visit) {
  constexpr std::size_t kFirstRun = 4, kLongestRun = 64;
  const NodeModel& nodes = db.nodes();
  // The files list a member once; only an in-memory list may list one twice.
  const IdSequence* held = nodes.members(hash);
  const bool may_repeat = held != nullptr && held->may_repeat();
  FlatSet<NodeId> seen;
  std::vector<NodeId> run;
  std::vector<Source> sources;
  std::size_t run_size = kFirstRun;
  bool going = true;
  const auto walk_run = [&] {
    for (NodeId id : run) {
      nodes.prefetch(id);
      prefetch_out_list(db.edge_store(), id);
      if (may_repeat) seen.prefetch(id);
    }
    sources.clear();
    for (NodeId id : run) {
      const std::optional<std::string_view> name = live_collection(db, id);
      if (!name || !hashes_to(*name, hashed, hash)) continue;
      if (may_repeat && nodes.contains(id) && !seen.insert(id).second) continue;
      sources.push_back(Source{id, *name, db.out_edges(id)});
      const AdjRange entries = sources.back().out.entries();
      if (!entries.empty()) __builtin_prefetch(&*entries.begin());
    }
    for (const Source& source : sources) {
      if (!reads_neighbours) break;
      for (const AdjEntry& entry : source.out.entries()) nodes.prefetch(entry.neighbour);
    }
    for (const Source& source : sources) {
      if (!(going = visit(source))) return;
    }
    run.clear();
    run_size = std::min(2 * run_size, kLongestRun);
  };
  db.visit_collection_members(hash, [&](NodeId id) {
    run.push_back(id);
    if (run.size() == run_size) walk_run();
    return going;
  });
  if (going && !run.empty()) walk_run();
}

// The hash of every collection a live node is in, each once: what visit_live_sources walks.
// `distinct` is set when no two of those names share a hash.
std::vector<std::uint64_t> held_collection_hashes(const Database& db, bool& distinct) {
  const std::vector<std::string> names = db.sorted_collection_names();
  std::vector<std::uint64_t> hashes;
  hashes.reserve(names.size());
  for (const std::string& name : names) hashes.push_back(seahash(name));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  distinct = hashes.size() == names.size();
  return hashes;
}

// The number of edge type ids with a name, when known without a walk: the edge store names one
// type at most, and the files name theirs. A walk that found them all can stop.
std::optional<std::size_t> named_type_count(const Database& db) {
  if (db.edge_store().has_type_names() && !db.edge_store().sole_type()) return std::nullopt;
  absl::flat_hash_set<std::uint64_t> ids;
  if (const std::optional<std::uint64_t> sole = db.edge_store().sole_type()) ids.insert(*sole);
  if (const TopologyFiles* files = db.topology().files()) {
    for (std::uint64_t id : files->edge_type_hashes()) ids.insert(id);
  }
  return ids.size();
}

// Small numbers for the collection names a walk meets, found by where a name is held first.
class NameNumbers {
 public:
  std::uint32_t of(std::string_view name) {
    if (auto it = by_place_.find(name.data()); it != by_place_.end()) return it->second;
    const auto [it, fresh] = by_name_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (fresh) names_.push_back(name);
    by_place_.emplace(name.data(), it->second);
    return it->second;
  }
  std::string_view name(std::uint32_t number) const { return names_[number]; }

 private:
  absl::flat_hash_map<const char*, std::uint32_t> by_place_;
  absl::flat_hash_map<std::string_view, std::uint32_t> by_name_;
  std::vector<std::string_view> names_;
};

}  // namespace

EdgeListView Database::out_edges(NodeId id) const { return edge_list(*this, EdgeDirection::Outgoing, id); }

EdgeListView Database::in_edges(NodeId id) const { return edge_list(*this, EdgeDirection::Incoming, id); }

std::uint64_t Database::edge_count() const { return edge_store_.edge_count() + topology_edge_count(*this); }

std::optional<std::pair<std::string, json::Value>> Database::find_edge(NodeId from, NodeId to,
                                                                       std::uint64_t edge_type) const {
  EdgeListView edges = out_edges(from);
  for (const AdjEntry& entry : edges.entries()) {
    if (entry.neighbour != to || (edge_type != 0 && entry.type_id != edge_type)) continue;
    std::string name(type_name_view(*this, entry.type_id).value_or(""));
    std::optional<json::Value> meta = edge_meta_object(entry);
    return std::pair{std::move(name), meta ? std::move(*meta) : json::Value(json::Object{})};
  }
  return std::nullopt;
}

std::vector<EdgeRow> Database::path_edge_rows(std::span<const NodeId> path,
                                              std::span<const std::uint64_t> edge_types) const {
  std::vector<EdgeRow> rows;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const NodeId a = path[i - 1], b = path[i];
    const std::uint64_t type_id = i - 1 < edge_types.size() ? edge_types[i - 1] : 0;
    std::optional<json::Value> meta;
    // Through the merged adjacency: a paged handle holds the compacted edges in the topology files.
    const EdgeListView list = out_edges(a);
    const AdjRange entries = list.entries();
    auto hit = std::find_if(entries.begin(), entries.end(),
                            [&](const AdjEntry& e) { return e.neighbour == b && e.type_id == type_id; });
    if (hit != entries.end()) meta = edge_meta_object(*hit);
    rows.push_back(
        EdgeRow{slug_of(*this, a), slug_of(*this, b), type_name_of(*this, type_id), std::move(meta), type_id});
  }
  return rows;
}

// Metadata that holds nothing shows as none, from the files as from the edge store.
std::optional<json::Value> Database::edge_meta_object(const AdjEntry& entry) const {
  if (!is_topology_meta_ref(entry.meta)) return edge_store_.meta_object(entry);
  std::optional<json::Value> meta = topology_edge_meta_value(*this, entry.meta);
  if (meta && meta->is_object() && meta->as_object().empty()) return std::nullopt;
  return meta;
}

std::vector<EdgeRow> Database::edges_from(std::string_view key) const {
  std::vector<EdgeRow> rows;
  const EdgeListView list = out_edges(seahash(key));
  rows.reserve(list.entries().size());
  for (const AdjEntry& entry : list.entries()) {
    rows.push_back(edge_row(*this, std::string(key), slug_of(*this, entry.neighbour), entry));
  }
  return rows;
}

std::vector<EdgeRow> Database::edges_to(std::string_view key) const {
  std::vector<EdgeRow> rows;
  const EdgeListView list = in_edges(seahash(key));
  rows.reserve(list.entries().size());
  for (const AdjEntry& entry : list.entries()) {
    rows.push_back(edge_row(*this, slug_of(*this, entry.neighbour), std::string(key), entry));
  }
  return rows;
}

std::vector<EdgeRow> Database::edges_between(std::string_view from_collection, std::string_view to_collection) const {
  std::vector<EdgeRow> rows;
  if (from_collection.empty() || to_collection.empty()) return rows;
  const std::uint64_t from_hash = seahash(from_collection), to_hash = seahash(to_collection);
  visit_live_sources(*this, from_hash, from_collection, true, [&](const Source& from) {
    std::optional<std::string> source;
    for (const AdjEntry& entry : from.out.entries()) {
      const std::optional<std::string_view> target = live_collection(*this, entry.neighbour);
      if (!target || !hashes_to(*target, to_collection, to_hash)) continue;
      if (!source) source = slug_of(*this, from.id);
      rows.push_back(edge_row(*this, source, slug_of(*this, entry.neighbour), entry));
    }
    return true;
  });
  return rows;
}

std::vector<std::array<std::string, 3>> Database::edge_schema() const {
  using Triple = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::vector<Triple> found;
  if (edge_store_.has_type_names() || topology_.files()) {
    bool distinct = false;
    const std::vector<std::uint64_t> collections = held_collection_hashes(*this, distinct);
    const std::optional<std::size_t> types = distinct ? named_type_count(*this) : std::nullopt;
    NameNumbers numbers;
    absl::flat_hash_map<std::uint64_t, std::optional<std::string_view>> type_names;
    // Per source collection, its (type, target collection) pairs; the walk of a collection stops
    // once it found every pair there can be.
    for (std::uint64_t hash : collections) {
      absl::flat_hash_set<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> pairs;
      const std::optional<std::size_t> most =
          types ? std::optional<std::size_t>(*types * collections.size()) : std::nullopt;
      const std::string_view hashed = collection_name(hash).value_or(std::string_view());
      visit_live_sources(*this, hash, hashed, true, [&](const Source& source) {
        const std::uint32_t from = numbers.of(source.collection);
        for (const AdjEntry& entry : source.out.entries()) {
          auto [name, fresh] = type_names.try_emplace(entry.type_id);
          if (fresh) name->second = type_name_view(*this, entry.type_id);
          if (!name->second) continue;
          const std::optional<std::string_view> target = live_collection(*this, entry.neighbour);
          if (!target) continue;
          room_for_one(pairs);
          pairs.emplace(from, entry.type_id, numbers.of(*target));
        }
        return !most || pairs.size() < *most;
      });
      for (const auto& [from, type_id, to] : pairs)
        found.emplace_back(numbers.name(from), *type_names[type_id], numbers.name(to));
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::array<std::string, 3>> triples;
  triples.reserve(found.size());
  for (const auto& [source, name, target] : found)
    triples.push_back({std::string(source), std::string(name), std::string(target)});
  return triples;
}

std::vector<std::string> Database::edge_types_from_collection(std::string_view collection) const {
  std::vector<std::string> sorted;
  if (collection.empty()) return sorted;
  const std::optional<std::size_t> types = named_type_count(*this);
  absl::flat_hash_map<std::uint64_t, std::string_view> names;
  absl::flat_hash_set<std::uint64_t> unnamed;
  visit_live_sources(*this, seahash(collection), collection, false, [&](const Source& source) {
    for (const AdjEntry& entry : source.out.entries()) {
      if (names.contains(entry.type_id) || unnamed.contains(entry.type_id)) continue;
      if (std::optional<std::string_view> name = type_name_view(*this, entry.type_id)) {
        room_for_one(names);
        names.emplace(entry.type_id, *name);
      } else {
        room_for_one(unnamed);
        unnamed.insert(entry.type_id);
      }
    }
    return !types || names.size() < *types;
  });
  sorted.reserve(names.size());
  for (const auto& [type_id, name] : names) sorted.emplace_back(name);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace varnoke
