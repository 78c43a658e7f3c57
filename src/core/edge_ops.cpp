// Edge mutations: link, link with metadata, unlink, conditional unlink and attribute updates. Each
// is logged before it is applied; input that cannot be applied is refused before it is logged.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/exact_number.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/topology_lookups.h"
#include "core/write_scope.h"
#include "storage/topology.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

// The edges of one triple that a conditional removal or update looks at, with its conditions
// (attribute name, expected value); no conditions selects every edge of the triple.
struct EdgeSelection {
  NodeId source;
  NodeId target;
  std::uint64_t type_id;
  json::Object conditions;
};

// `text` as a JSON object; a text that does not parse, or another kind of value, is refused.
json::Object parse_object(std::string_view text, std::string_view argument) {
  json::Value value = json::parse(text);
  if (!value.is_object()) throw Error(std::string(argument) + " must be a JSON object");
  return std::move(value.as_object());
}

EdgeSelection select_edges(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view props_json) {
  return EdgeSelection{seahash(from), seahash(to), seahash(edge_type), parse_object(props_json, "props_json")};
}

// Two numbers compare by value (1 matches 1.0); anything else must be the same JSON value.
bool value_matches(const json::Value& actual, const json::Value& expected) {
  if (actual.is_number() && expected.is_number()) {
    return compare_numbers(ExactNumber::of(actual), ExactNumber::of(expected)) == 0;
  }
  return actual == expected;
}

bool conditions_hold(const EdgeStore& store, const AdjEntry& entry, const json::Object& conditions) {
  for (const json::Member& condition : conditions) {
    std::optional<json::Value> actual = store.numeric_column_value(entry.type_id, entry.meta, condition.name);
    if (!actual || !value_matches(*actual, condition.value)) return false;
  }
  return true;
}

// The metadata indexes of the selected edges that carry metadata, in list order.
std::vector<MetaRef> selected_metas(const EdgeStore& store, const EdgeSelection& selection) {
  std::vector<MetaRef> metas;
  const AdjList* list = store.outgoing(selection.source);
  if (list == nullptr) return metas;
  for (const AdjEntry& entry : *list) {
    if (entry.neighbour != selection.target || entry.type_id != selection.type_id || entry.meta < 0) continue;
    if (conditions_hold(store, entry, selection.conditions)) metas.push_back(entry.meta);
  }
  return metas;
}

// Paged mode: the live file edges of the triple, in file order.
std::vector<AdjEntry> file_candidates(const Database& db, const EdgeSelection& selection) {
  std::vector<AdjEntry> edges;
  if (!has_topology_adjacency(db, selection.source)) return edges;
  append_file_edges(db, EdgeDirection::Outgoing, selection.source, edges);
  std::erase_if(edges, [&](const AdjEntry& entry) {
    return entry.neighbour != selection.target || entry.type_id != selection.type_id;
  });
  return edges;
}

// As file_candidates, read from the target's incoming file list when that is the shorter one, so
// that unlinking beside a hub does not read the hub's list; parallel edges may then come in
// another order.
std::vector<AdjEntry> unordered_file_candidates(const Database& db, const EdgeSelection& selection) {
  if (topology_degree(db, EdgeDirection::Incoming, selection.target) >=
      topology_degree(db, EdgeDirection::Outgoing, selection.source)) {
    return file_candidates(db, selection);
  }
  std::vector<AdjEntry> edges;
  append_file_edges(db, EdgeDirection::Incoming, selection.target, edges);
  std::erase_if(edges, [&](const AdjEntry& entry) {
    return entry.neighbour != selection.source || entry.type_id != selection.type_id;
  });
  for (AdjEntry& entry : edges) entry.neighbour = selection.target;
  return edges;
}

// The metadata index that replaced a selected file edge's metadata, if an update gave it one.
std::optional<MetaRef> replaced_meta(const Database& db, const EdgeSelection& selection, const AdjEntry& entry) {
  return db.topology().replaced_meta(selection.source, selection.type_id, selection.target, entry.meta);
}

// A selected file edge's current metadata object (every attribute, columns included), when it has one.
std::optional<json::Object> file_meta_object(const Database& db, const EdgeSelection& selection,
                                             const AdjEntry& entry) {
  const std::optional<MetaRef> replaced = replaced_meta(db, selection, entry);
  std::optional<json::Value> meta =
      replaced ? db.edge_store().meta_object(AdjEntry{selection.target, selection.type_id, *replaced})
               : topology_edge_meta_value(db, entry.meta);
  if (!meta || !meta->is_object()) return std::nullopt;
  return std::move(meta->as_object());
}

bool file_conditions_hold(const json::Object& meta, const json::Object& conditions) {
  for (const json::Member& condition : conditions) {
    const json::Value* actual = meta.find(condition.name);
    if (actual == nullptr || !value_matches(*actual, condition.value)) return false;
  }
  return true;
}

// The live file edges of the triple that meet the conditions; edges without metadata meet none.
std::vector<AdjEntry> chosen_file_edges(const Database& db, const EdgeSelection& selection) {
  std::vector<AdjEntry> chosen = unordered_file_candidates(db, selection);
  if (!selection.conditions.empty()) {
    std::erase_if(chosen, [&](const AdjEntry& entry) {
      const std::optional<json::Object> meta = file_meta_object(db, selection, entry);
      return !meta || !file_conditions_hold(*meta, selection.conditions);
    });
  }
  return chosen;
}

// File edges are read-only: the first update of one gives it metadata of the edge store holding the
// merged attributes, which the edge shows from then on in its place; later updates assign to that.
// Only edges with metadata count, as in memory.
std::uint64_t update_file_edges(Database& db, const EdgeSelection& selection, std::string_view edge_type,
                                const json::Object& sets, bool& changed) {
  std::uint64_t updated = 0;
  for (const AdjEntry& entry : file_candidates(db, selection)) {
    if (!is_topology_meta_ref(entry.meta)) continue;
    std::optional<json::Object> meta = file_meta_object(db, selection, entry);
    if (!selection.conditions.empty() && (!meta || !file_conditions_hold(*meta, selection.conditions))) continue;
    ++updated;
    if (sets.empty()) continue;
    if (const std::optional<MetaRef> replaced = replaced_meta(db, selection, entry)) {
      DatabaseParts::edge_store(db).assign(selection.type_id, *replaced, sets);
      changed = true;
      continue;
    }
    json::Object merged = meta ? std::move(*meta) : json::Object();
    for (const json::Member& member : sets) merged.set(member.name, member.value);
    DatabaseParts::topology(db).make_room_to_replace();
    const MetaRef index = DatabaseParts::edge_store(db).add_meta(selection.type_id, edge_type, std::move(merged));
    DatabaseParts::topology(db).replace_meta(selection.source, selection.type_id, selection.target, entry.meta, index);
    changed = true;
  }
  return updated;
}

// Paged mode: a keyed link whose key the edge store does not know replaces the metadata of the live
// file edge holding that key, which keeps its place and its target, as it would once loaded.
// Returns false when no file edge holds it.
bool replace_keyed_file_edge(Database& db, NodeId source, std::uint64_t type_id, std::string_view edge_type,
                             json::Value& meta) {
  const json::Value* key = db.topology().files() ? meta.get("_key") : nullptr;
  if (key == nullptr || !key->is_string() || db.edge_store().has_key(source, type_id, key->as_string())) return false;
  const std::optional<AdjEntry> edge = topology_keyed_edge(db, source, type_id, key->as_string());
  if (!edge) return false;
  DatabaseParts::topology(db).make_room_to_replace();
  const MetaRef index = DatabaseParts::edge_store(db).add_meta(type_id, edge_type, std::move(meta.as_object()));
  DatabaseParts::topology(db).replace_meta(source, type_id, edge->neighbour, edge->meta, index);
  return true;
}

// The ends of an edge from `source` to `target` at ids that are no live node.
std::uint64_t loose_ends_of(const Database& db, NodeId source, NodeId target) {
  return std::uint64_t{!db.contains_node(source)} + !db.contains_node(target);
}

// loose_ends_of for a link about to store its edge. While no end is loose, an id that owns a
// non-empty list is live, and those lists are the ones the link reads anyway: a node record is looked
// up only for an end without one.
std::uint64_t new_loose_ends(const Database& db, NodeId source, NodeId target) {
  const EdgeStore& store = db.edge_store();
  const bool none_loose = store.loose_ends() == 0;
  auto loose = [&](NodeId id, const AdjList* list) -> std::uint64_t {
    if (none_loose && list != nullptr && !list->empty()) return 0;
    return !db.contains_node(id);
  };
  return loose(source, store.outgoing(source)) + loose(target, store.incoming(target));
}

// The loose ends of a batch of new edges; the lookups are asked for a few edges ahead, so that their
// misses overlap.
std::uint64_t loose_ends_of(const Database& db, std::span<const NewEdge> edges) {
  constexpr std::size_t kAhead = 8;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i + kAhead < edges.size()) {
      db.nodes().prefetch(edges[i + kAhead].source);
      db.nodes().prefetch(edges[i + kAhead].target);
    }
    count += loose_ends_of(db, edges[i].source, edges[i].target);
  }
  return count;
}

// Removes the in-memory edges of the selection; the loose ends among them go from the count.
std::uint64_t unlink_memory_edges(Database& db, const EdgeSelection& selection) {
  EdgeStore& store = DatabaseParts::edge_store(db);
  std::uint64_t removed = 0;
  if (selection.conditions.empty()) {
    removed = store.remove_edges(selection.source, selection.target, selection.type_id);
  } else if (std::vector<MetaRef> metas = selected_metas(store, selection); !metas.empty()) {
    const EdgeStore::MetaSet chosen(metas.begin(), metas.end());
    removed = store.remove_edges(selection.source, selection.target, selection.type_id, &chosen);
  }
  if (removed > 0 && store.loose_ends() > 0)
    store.drop_loose_ends(removed * loose_ends_of(db, selection.source, selection.target));
  return removed;
}

// Unlinks the selected edges, file and memory ones; returns their number. The file edges are chosen,
// and room made for them, before the first memory edge goes, so that memory running out leaves
// every edge in place.
std::uint64_t unlink_selected(Database& db, const EdgeSelection& selection) {
  const std::vector<AdjEntry> file_edges = chosen_file_edges(db, selection);
  DatabaseParts::topology(db).make_room_to_unlink(file_edges.size());
  const std::uint64_t from_memory = unlink_memory_edges(db, selection);
  DatabaseParts::topology(db).unlink_edges(selection.source, file_edges);
  return file_edges.size() + from_memory;
}

// Each edge changes whole or not at all; `changed` is set once one has.
std::uint64_t update_selected(Database& db, const EdgeSelection& selection, std::string_view edge_type,
                              const json::Object& sets, bool& changed) {
  // The memory edges are chosen before the file edges take metadata of the edge store.
  std::vector<MetaRef> metas = selected_metas(db.edge_store(), selection);
  const std::uint64_t from_files = update_file_edges(db, selection, edge_type, sets, changed);
  const json::Value* key = sets.find("_key");
  for (MetaRef meta : metas) {
    if (key == nullptr) {
      DatabaseParts::edge_store(db).assign(selection.type_id, meta, sets);
    } else {
      EdgeStore::KeyChange change =
          DatabaseParts::edge_store(db).prepare_rekey(selection.source, selection.type_id, *key);
      DatabaseParts::edge_store(db).assign(selection.type_id, meta, sets);
      DatabaseParts::edge_store(db).rekey(meta, std::move(change));
    }
    changed = true;
  }
  return from_files + metas.size();
}

// Runs the change `apply` of an entry just logged; when memory runs out (`apply` then changed
// nothing) the log is cut back to `log_before`, so that a reopen reads what the handle does. When
// edge_meta.bin refuses the metadata (a full disk), memory reads on as before while the log holds
// the change, which a reopen carries out: the handle takes no further change.
template <typename Apply>
auto unlogged_on_failure(Database& db, std::uint64_t log_before, Apply apply) {
  try {
    return apply();
  } catch (const std::bad_alloc&) {
    DatabaseParts::log(db).cut_back(log_before);
    throw;
  } catch (const InternalAbort&) {
    DatabaseParts::log(db).mark_failed();
    throw;
  }
}

// Applies the logged edges of a batch; when memory runs out the store takes the batch back and the
// log is cut back to `log_before`, so that a reopen reads what the handle does.
void insert_logged_edges(Database& db, std::span<const NewEdge> batch, std::uint64_t log_before) {
  try {
    db.apply_links(batch);
  } catch (const std::bad_alloc&) {
    DatabaseParts::log(db).cut_back(log_before);
    throw;
  }
}

}  // namespace

void Database::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  require_writable();
  const std::uint64_t log_before = log_.size();
  if (log_.active()) wal_append(wal::Link{std::string(from), std::string(to), std::string(edge_type)});
  unlogged_on_failure(*this, log_before, [&] { apply_link(from, to, edge_type); });
  after_write();
}

void Database::check_link(std::string_view from, std::string_view to, std::string_view edge_type,
                          std::optional<std::string_view> meta_json) const {
  const std::size_t meta_size = meta_json ? meta_json->size() : 0;
  if (log_.surely_takes(from.size() + to.size() + edge_type.size() + meta_size)) return;
  if (meta_json) {
    log_.check_takes(
        WalEntry(wal::LinkMeta{std::string(from), std::string(to), std::string(edge_type), std::string(*meta_json)}));
  } else {
    log_.check_takes(WalEntry(wal::Link{std::string(from), std::string(to), std::string(edge_type)}));
  }
}

void Database::check_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                  std::string_view props_json) const {
  if (log_.surely_takes(from.size() + to.size() + edge_type.size() + props_json.size())) return;
  log_.check_takes(
      WalEntry(wal::UnlinkWhere{std::string(from), std::string(to), std::string(edge_type), std::string(props_json)}));
}

void Database::apply_link(std::string_view from, std::string_view to, std::string_view edge_type) {
  const NewEdge edge{seahash(from), seahash(to), seahash(edge_type), edge_type};
  apply_links(std::span(&edge, 1));
}

void Database::apply_links(std::span<const NewEdge> edges) {
  // The loose ends are counted before the edges are stored, so that an edge half stored by a failed
  // allocation leaves the count high (walks then look their ends up), never low.
  const bool one = edges.size() == 1;
  const std::uint64_t loose =
      one ? new_loose_ends(*this, edges[0].source, edges[0].target) : loose_ends_of(*this, edges);
  edge_store_.add_loose_ends(loose);
  try {
    if (one) {
      edge_store_.insert_edge(edges[0].source, edges[0].target, edges[0].type_id, edges[0].type_name);
    } else {
      edge_store_.insert_edges(edges);
    }
  } catch (const std::bad_alloc&) {
    edge_store_.drop_loose_ends(loose);  // the store takes failed edges back whole
    throw;
  }
}

void Database::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json) {
  require_writable();
  json::Value meta = json::parse(meta_json);
  const std::uint64_t log_before = log_.size();
  if (log_.active())
    wal_append(wal::LinkMeta{std::string(from), std::string(to), std::string(edge_type), std::string(meta_json)});
  unlogged_on_failure(*this, log_before, [&] { apply_link_meta(from, to, edge_type, std::move(meta)); });
  after_write();
}

void Database::apply_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                               json::Value meta) {
  const NodeId source = seahash(from);
  const std::uint64_t type_id = seahash(edge_type);
  if (replace_keyed_file_edge(*this, source, type_id, edge_type, meta)) return;
  const NodeId target = seahash(to);
  const std::uint64_t loose = new_loose_ends(*this, source, target);
  edge_store_.add_loose_ends(loose);  // ahead, as in apply_links
  // A keyed edge whose metadata was replaced adds no edge; a failed one is taken back whole.
  bool added = false;
  try {
    added = edge_store_.insert_edge_with_meta(source, target, type_id, edge_type, std::move(meta));
  } catch (const std::bad_alloc&) {
    edge_store_.drop_loose_ends(loose);
    throw;
  }
  if (!added) edge_store_.drop_loose_ends(loose);
}

void Database::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  require_writable();
  const std::uint64_t log_before = log_.size();
  if (log_.active()) wal_append(wal::Unlink{std::string(from), std::string(to), std::string(edge_type)});
  unlogged_on_failure(*this, log_before, [&] { apply_unlink(from, to, edge_type); });
  after_write();
}

void Database::apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  unlink_selected(*this, EdgeSelection{seahash(from), seahash(to), seahash(edge_type), json::Object()});
}

void Database::link_many(std::span<const std::array<std::string_view, 3>> edges) {
  require_writable();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& [from, to, edge_type] = edges[i];
    try {
      check_link(from, to, edge_type, std::nullopt);
    } catch (const Error&) {
      rethrow_with_prefix("edge " + std::to_string(i) + " (" + quoted_for_message(from) + ", " +
                          quoted_for_message(to) + ", " + quoted_for_message(edge_type) + "): ");
    }
  }
  WriteScope scope(*this, {.after_write = true});
  std::vector<NewEdge> batch;
  batch.reserve(edges.size());
  const std::uint64_t log_before = log_.size();
  try {
    for (const auto& [from, to, edge_type] : edges) {
      if (log_.active()) wal_append(wal::Link{std::string(from), std::string(to), std::string(edge_type)});
      batch.push_back(NewEdge{seahash(from), seahash(to), seahash(edge_type), edge_type});
    }
  } catch (...) {
    // What was logged is applied, as linking one edge at a time would have.
    insert_logged_edges(*this, batch, log_before);
    throw;
  }
  insert_logged_edges(*this, batch, log_before);
  scope.close();
}

std::uint64_t Database::unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                     std::string_view props_json) {
  require_writable();
  select_edges(from, to, edge_type, props_json);  // refused before it is logged
  const std::uint64_t log_before = log_.size();
  wal_append(wal::UnlinkWhere{std::string(from), std::string(to), std::string(edge_type), std::string(props_json)});
  const std::uint64_t removed =
      unlogged_on_failure(*this, log_before, [&] { return apply_unlink_where(from, to, edge_type, props_json); });
  after_write();
  return removed;
}

std::uint64_t Database::apply_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                           std::string_view props_json) {
  return unlink_selected(*this, select_edges(from, to, edge_type, props_json));
}

std::uint64_t Database::update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                    std::string_view props_json, std::string_view sets_json) {
  require_writable();
  select_edges(from, to, edge_type, props_json);  // both refused before they are logged
  parse_object(sets_json, "sets_json");
  const std::uint64_t log_before = log_.size();
  wal_append(wal::UpdateEdge{std::string(from), std::string(to), std::string(edge_type), std::string(props_json),
                             std::string(sets_json)});
  bool changed = false;
  std::uint64_t updated = 0;
  try {
    updated = apply_update_edge(from, to, edge_type, props_json, sets_json, &changed);
  } catch (const std::bad_alloc&) {
    log_.settle_failed_change(changed, log_before);
    throw;
  } catch (const InternalAbort&) {
    // edge_meta.bin refused a bag: the log holds the whole update, which a reopen carries out.
    log_.mark_failed();
    throw;
  }
  after_write();
  return updated;
}

std::uint64_t Database::apply_update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                          std::string_view props_json, std::string_view sets_json, bool* changed) {
  const EdgeSelection selection = select_edges(from, to, edge_type, props_json);
  const json::Object sets = parse_object(sets_json, "sets_json");
  bool changed_here = false;
  return update_selected(*this, selection, edge_type, sets, changed != nullptr ? *changed : changed_here);
}

}  // namespace varnoke
