#include "storage/edge_store.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "common/slot_order.h"

namespace varnoke {

namespace {

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kPrefetchedNeighbours = 8;
// From this many lists on, a load places them in the order of the table's slots.
constexpr std::size_t kLoadInSlotOrder = 4096;

// The f64 a member keeps in its column (`column` is the existing one, if any), or none when the
// member belongs in the stored value: not a boolean or number, a kind other than the column's, or
// an integer that would not read back unchanged from a double.
std::optional<double> column_number(const json::Value& value, const EdgeColumn* column) {
  if (value.is_bool()) {
    if (column != nullptr && !column->is_bool) return std::nullopt;
    return value.as_bool() ? 1.0 : 0.0;
  }
  if (!value.is_number() || (column != nullptr && column->is_bool)) return std::nullopt;
  const double number = value.as_f64();
  if (!value.is_f64() && std::fabs(number) >= kExactIntegerLimit) return std::nullopt;
  return number;
}

// The lists a batch appended to, each with the length it had before, so that a batch that fails
// part way takes back what it appended.
class ListAppends {
 public:
  ListAppends(EdgeStore::AdjacencyMap& lists, std::size_t owners) : lists_(lists) { found_.reserve(owners); }

  // The list of `owner`, recorded before the batch appends to it; a list made here counts as empty.
  AdjList& list_of(NodeId owner) {
    room_for_one(lists_);
    auto [it, made] = lists_.try_emplace(owner);
    found_.push_back(Found{owner, it->second.slot_count(), made});
    return it->second;
  }

  // Takes the appends back, newest list first; allocates nothing.
  void take_back() {
    for (auto it = found_.rbegin(); it != found_.rend(); ++it) {
      auto list = lists_.find(it->owner);
      list->second.truncate(it->slots);
      if (it->made) lists_.erase(list);
    }
    found_.clear();
  }

 private:
  struct Found {
    NodeId owner;
    std::size_t slots;
    bool made;
  };
  EdgeStore::AdjacencyMap& lists_;
  std::vector<Found> found_;
};

// Appends entries[i] to the list of owners[i], each owner's entries in batch order: the entries are
// first grouped by owner (a counting sort), so that each list is looked up and grown once.
void append_grouped(ListAppends& appends, std::span<const NodeId> owners, std::span<const AdjEntry> entries) {
  absl::flat_hash_map<NodeId, std::uint32_t> group_of;
  reserve_whole(group_of, owners.size());
  std::vector<NodeId> group_owner;
  std::vector<std::size_t> group_start;
  std::vector<std::uint32_t> group(owners.size());
  for (std::size_t i = 0; i < owners.size(); ++i) {
    auto [it, added] = group_of.try_emplace(owners[i], static_cast<std::uint32_t>(group_owner.size()));
    if (added) {
      group_owner.push_back(owners[i]);
      group_start.push_back(0);
    }
    group[i] = it->second;
    ++group_start[it->second];
  }
  std::size_t offset = 0;
  for (std::size_t& start : group_start) offset += std::exchange(start, offset);
  std::vector<std::size_t> next = group_start;
  std::vector<AdjEntry> grouped(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) grouped[next[group[i]]++] = entries[i];
  for (std::size_t g = 0; g < group_owner.size(); ++g) {
    AdjList& list = appends.list_of(group_owner[g]);
    for (std::size_t i = group_start[g]; i < next[g]; ++i) list.push_back(grouped[i]);
  }
}

// Erases the entries of `owner`'s list that name `neighbour` and that `selected` accepts.
template <class Selected>
void erase_entries(EdgeStore::AdjacencyMap& lists, NodeId owner, NodeId neighbour, Selected&& selected) {
  auto it = lists.find(owner);
  if (it != lists.end()) it->second.erase_if(neighbour, selected);
}

// One boolean or number taken out of a metadata object for its column.
struct ColumnValue {
  std::string name;
  double value;
  bool is_bool;
};

}  // namespace

// A metadata object divided into column values and the members kept in the stored value.
struct EdgeStore::SplitMeta {
  std::vector<ColumnValue> columns;
  json::Object rest;
};

// What a change made since begin_savepoint replaced, each noted once, before its first change.
struct EdgeStore::Savepoint {
  // A metadata row: its stored value and its value in each column of its type.
  struct Row {
    std::uint64_t type_id = 0;
    MetaRef index = kNoMeta;
    std::optional<json::Value> stored;
    std::vector<std::pair<std::string, double>> columns;
  };
  // A key identity added (taken out again) or about to leave (put back); played back in reverse.
  struct KeyNote {
    MetaRef index;
    EdgeKey key;
    bool added;
  };
  // Each node's list as it stood; none: the node had no list.
  absl::flat_hash_map<NodeId, std::optional<AdjList>> out;
  absl::flat_hash_map<NodeId, std::optional<AdjList>> in;
  // The slot count of each list that has only gained appends since: its first slots are the list
  // as it stood, so that an edge added to a hub notes a number, not a copy of the hub's list.
  absl::flat_hash_map<NodeId, std::size_t> out_ends;
  absl::flat_hash_map<NodeId, std::size_t> in_ends;
  absl::flat_hash_set<MetaRef> kept_rows;
  std::vector<Row> rows;
  std::vector<KeyNote> keys;
  // Each type name changed, as it stood; none: the type had no name.
  absl::flat_hash_map<std::uint64_t, std::optional<std::string>> type_names;
  std::vector<std::pair<std::uint64_t, std::string>> new_columns;  // type id and name
  std::uint64_t loose_ends = 0;
};

EdgeStore::EdgeStore() = default;
EdgeStore::EdgeStore(EdgeMetaStore meta) : meta_(std::move(meta)) {}
EdgeStore::~EdgeStore() = default;
EdgeStore::EdgeStore(EdgeStore&&) noexcept = default;
EdgeStore& EdgeStore::operator=(EdgeStore&&) noexcept = default;

// ---- Writes --------------------------------------------------------------------------------

void EdgeStore::set_type_name(std::uint64_t type_id, std::string_view type_name) {
  auto found = type_names_.find(type_id);
  if (found != type_names_.end() && found->second == type_name) return;
  if (savepoint_) {
    std::optional<std::string> before;
    if (found != type_names_.end()) before = found->second;
    savepoint_->type_names.try_emplace(type_id, std::move(before));
  }
  if (found != type_names_.end()) {
    found->second.assign(type_name);
    return;
  }
  room_for_one(type_names_);  // a failed growth would wreck the table (common/safe_hash.h)
  type_names_.try_emplace(type_id, type_name);
}

void EdgeStore::append_entries(NodeId source, NodeId target, std::uint64_t type_id, MetaRef meta) {
  // A failed growth of an Abseil table would wreck it: the room is made first (common/safe_hash.h).
  keep_list_end(out_, source);
  keep_list_end(in_, target);
  room_for_one(out_);
  room_for_one(in_);
  AdjList& out = out_[source];
  AdjList& in = in_[target];
  const std::size_t out_slots = out.slot_count();
  const std::size_t in_slots = in.slot_count();
  try {
    out.push_back(AdjEntry{target, type_id, meta});
    in.push_back(AdjEntry{source, type_id, meta});
  } catch (const std::bad_alloc&) {
    // No half edge: both lists take their append back, allocating nothing.
    out.truncate(out_slots);
    in.truncate(in_slots);
    throw;
  }
}

void EdgeStore::insert_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name) {
  set_type_name(type_id, type_name);
  append_entries(source, target, type_id, kNoMeta);
}

void EdgeStore::insert_edges(std::span<const NewEdge> edges) {
  std::vector<NodeId> owners(edges.size());
  std::vector<AdjEntry> entries(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const NewEdge& edge = edges[i];
    set_type_name(edge.type_id, edge.type_name);
    keep_list_end(out_, edge.source);
    keep_list_end(in_, edge.target);
    owners[i] = edge.source;
    entries[i] = AdjEntry{edge.target, edge.type_id, kNoMeta};
  }
  ListAppends outgoing(out_, edges.size());
  ListAppends incoming(in_, edges.size());
  try {
    append_grouped(outgoing, owners, entries);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      owners[i] = edges[i].target;
      entries[i].neighbour = edges[i].source;
    }
    append_grouped(incoming, owners, entries);
  } catch (...) {
    incoming.take_back();
    outgoing.take_back();
    throw;
  }
}

MetaRef EdgeStore::append_meta(const json::Value& stored) {
  if (meta_.size() > static_cast<std::uint32_t>(std::numeric_limits<MetaRef>::max())) {
    throw Error("edge metadata store is full");
  }
  return static_cast<MetaRef>(meta_.append_meta(stored));
}

void EdgeStore::insert_edge_with_meta(std::string_view source_slug, std::string_view target_slug,
                                      std::string_view type_name, std::string_view meta_json) {
  json::Value meta = json::parse(meta_json);
  insert_edge_with_meta(seahash(source_slug), seahash(target_slug), seahash(type_name), type_name, std::move(meta));
}

bool EdgeStore::insert_edge_with_meta(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name,
                                      json::Value meta, KeyedLink keyed) {
  set_type_name(type_id, type_name);
  return store_meta(source, type_id, std::move(meta), keyed,
                    [&](MetaRef index) { append_entries(source, target, type_id, index); })
      .has_value();
}

std::optional<MetaRef> EdgeStore::store_meta(NodeId source, std::uint64_t type_id, json::Value meta, KeyedLink keyed,
                                             absl::FunctionRef<void(MetaRef)> place) {
  if (!meta.is_object()) {
    const MetaRef index = append_meta(meta);
    place(index);
    return index;
  }
  std::optional<EdgeKey> key;
  if (const json::Value* text = meta.get("_key"); text != nullptr && text->is_string()) {
    key = EdgeKey{source, type_id, text->as_string()};
  }
  SplitMeta split = split_columns(type_id, std::move(meta.as_object()));
  const json::Value stored = split.rest.empty() ? json::Value(nullptr) : json::Value(std::move(split.rest));

  if (key) {
    auto known = keyed_edges_.find(*key);
    if (known != keyed_edges_.end() && keyed == KeyedLink::Append) {
      key.reset();
    } else if (known != keyed_edges_.end()) {
      // The keyed edge keeps its place (and its target); only its metadata is replaced.
      const MetaRef index = known->second;
      keep_row(type_id, index);
      make_room_for_columns(type_id, index, split);
      meta_.replace_meta(static_cast<std::uint32_t>(index), stored);
      clear_row(type_id, index);
      set_columns(type_id, index, split);
      return std::nullopt;
    }
  }
  make_room_for_columns(type_id, static_cast<MetaRef>(meta_.size()), split);
  std::optional<EdgeKey> reverse = key;
  if (key) {
    room_for_one(keyed_edges_);
    room_for_one(key_of_meta_);
  }
  const MetaRef index = append_meta(stored);
  set_columns(type_id, index, split);
  place(index);
  if (key) {
    keep_key(index, *key, true);
    keyed_edges_.emplace(std::move(*key), index);
    key_of_meta_.emplace(index, std::move(*reverse));
  }
  return index;
}

MetaRef EdgeStore::load_meta(NodeId source, std::uint64_t type_id, std::string_view type_name, json::Value meta) {
  set_type_name(type_id, type_name);
  return *store_meta(source, type_id, std::move(meta), KeyedLink::Append, [](MetaRef) {});
}

void EdgeStore::load_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name,
                          MetaRef meta) {
  set_type_name(type_id, type_name);
  append_entries(source, target, type_id, meta);
}

bool EdgeStore::load_lists(AdjacencyMap& lists, ListBlock& block, std::span<const LoadedList> loaded) {
  if (!lists.empty()) return false;
  // The table is sized first, so that no insertion regrows it.
  reserve_whole(lists, loaded.size());
  auto place = [&](std::span<const LoadedList> in_order, std::size_t ahead) {
    for (std::size_t i = 0; i < in_order.size(); ++i) {
      if (ahead > 0 && i + ahead < in_order.size()) lists.prefetch(in_order[i + ahead].id);
      if (!lists.try_emplace(in_order[i].id, block, in_order[i].room).second) {
        lists.clear();
        return false;
      }
    }
    return true;
  };
  // Many lists go in in the order of the table's slots (common/slot_order.h); a few go in as they
  // come, each one's place asked for a few lists ahead (found as they come, each would wait for
  // memory).
  if (loaded.size() < kLoadInSlotOrder) return place(loaded, kPrefetchedNeighbours);
  const std::vector<LoadedList> ordered = in_slot_order(
      lists, loaded, [](const LoadedList& list) { return list.id; }, [](const LoadedList& list) { return list; });
  return place(ordered, 0);
}

MetaRef EdgeStore::add_meta(std::uint64_t type_id, std::string_view type_name, json::Object meta) {
  set_type_name(type_id, type_name);
  SplitMeta split = split_columns(type_id, std::move(meta));
  const json::Value stored = split.rest.empty() ? json::Value(nullptr) : json::Value(std::move(split.rest));
  make_room_for_columns(type_id, static_cast<MetaRef>(meta_.size()), split);
  const MetaRef index = append_meta(stored);
  set_columns(type_id, index, split);
  return index;
}

std::size_t EdgeStore::remove_edges(NodeId source, NodeId target, std::uint64_t type_id, const MetaSet* only) {
  auto chosen = [&](const AdjEntry& entry) {
    return entry.type_id == type_id && (only == nullptr || only->contains(entry.meta));
  };
  std::size_t removed = 0;
  std::vector<MetaRef> keyed;
  keep_list(out_, source);
  keep_list(in_, target);
  erase_entries(out_, source, target, [&](const AdjEntry& entry) {
    if (!chosen(entry)) return false;
    ++removed;
    if (key_of_meta_.contains(entry.meta)) keyed.push_back(entry.meta);
    return true;
  });
  erase_entries(in_, target, source, chosen);
  for (MetaRef index : keyed) forget_key(index);
  return removed;
}

void EdgeStore::remove_node_edges(NodeId id) {
  auto every = [](const AdjEntry&) { return true; };
  if (savepoint_) {
    keep_list(out_, id);
    keep_list(in_, id);
    if (const AdjList* out = outgoing(id)) {
      for (const AdjEntry& entry : *out) keep_list(in_, entry.neighbour);
    }
    if (const AdjList* in = incoming(id)) {
      for (const AdjEntry& entry : *in) keep_list(out_, entry.neighbour);
    }
  }
  if (auto out = out_.find(id); out != out_.end()) {
    const AdjList list = std::move(out->second);
    out_.erase(out);
    for (const AdjEntry& entry : list) {
      erase_entries(in_, entry.neighbour, id, every);
      forget_key(entry.meta);
    }
  }
  if (auto in = in_.find(id); in != in_.end()) {
    const AdjList list = std::move(in->second);
    in_.erase(in);
    for (const AdjEntry& entry : list) {
      erase_entries(out_, entry.neighbour, id, every);
      forget_key(entry.meta);
    }
  }
}

void EdgeStore::prefetch_removal(NodeId id, RemovalStep step) const {
  if (step == RemovalStep::OwnLists) {
    out_.prefetch(id);
    in_.prefetch(id);
    return;
  }
  auto ask = [&](const AdjacencyMap& own, const AdjacencyMap& other) {
    auto it = own.find(id);
    if (it == own.end()) return;
    if (step == RemovalStep::OwnEntries) {
      it->second.prefetch(id);
      return;
    }
    std::size_t asked = 0;
    for (const AdjEntry& entry : it->second) {
      // Past a few neighbours the first asks would be gone from the cache before they are read.
      if (++asked > kPrefetchedNeighbours) return;
      auto list = other.find(entry.neighbour);
      if (list == other.end()) continue;
      if (step == RemovalStep::NeighbourIndexes) {
        list->second.prefetch(id);
      } else {
        list->second.prefetch_value(id);
      }
    }
  };
  ask(out_, in_);
  ask(in_, out_);
}

void EdgeStore::assign(std::uint64_t type_id, MetaRef index, const json::Object& sets) {
  SplitMeta split = split_columns(type_id, sets);
  if (split.columns.empty() && split.rest.empty()) return;
  keep_row(type_id, index);
  // Everything is allocated before the first change, so that a failure leaves the edge as it was.
  std::optional<json::Value> current = meta_.meta_value(index);
  json::Object bag;
  // A stored value that is not an object gives way to the assignment.
  bool changed = current && !current->is_object() && !current->is_null();
  if (current && current->is_object()) bag = std::move(current->as_object());
  for (const ColumnValue& value : split.columns) changed |= bag.erase(value.name);
  for (const json::Member& member : split.rest) bag.set(member.name, member.value);
  changed |= !split.rest.empty();
  make_room_for_columns(type_id, index, split);
  if (changed) {
    meta_.replace_meta(static_cast<std::uint32_t>(index),
                       bag.empty() ? json::Value(nullptr) : json::Value(std::move(bag)));
  }
  set_columns(type_id, index, split);
  // A number or boolean held in a column for a name assigned another kind of value gives way.
  for (const json::Member& member : split.rest) {
    if (EdgeColumn* column = find_column(type_id, member.name);
        column != nullptr && static_cast<std::size_t>(index) < column->values.size()) {
      column->values[static_cast<std::size_t>(index)] = kNoValue;
    }
  }
}

// ---- Loose ends ----------------------------------------------------------------------------

void EdgeStore::settle_ends(NodeId id) {
  if (loose_ends_ == 0) return;  // then no edge ends at an id that is no node
  if (const AdjList* out = outgoing(id)) drop_loose_ends(out->size());
  if (const AdjList* in = incoming(id)) drop_loose_ends(in->size());
}

std::uint64_t EdgeStore::neighbour_ends(NodeId id, absl::FunctionRef<bool(NodeId)> counted) const {
  std::uint64_t count = 0;
  for (const AdjList* list : {outgoing(id), incoming(id)}) {
    if (list == nullptr) continue;
    for (const AdjEntry& entry : *list) count += entry.neighbour != id && counted(entry.neighbour);
  }
  return count;
}

void EdgeStore::recount_loose_ends(absl::FunctionRef<bool(NodeId)> live) {
  loose_ends_ = 0;
  for (const AdjacencyMap* lists : {&out_, &in_}) {
    for (const auto& [id, list] : *lists) {
      if (!list.empty() && !live(id)) loose_ends_ += list.size();
    }
  }
}

void EdgeStore::recount_loose_ends(std::span<const LoadedList> outgoing, std::span<const LoadedList> incoming,
                                   absl::FunctionRef<bool(NodeId)> live) {
  loose_ends_ = 0;
  for (const std::span<const LoadedList> lists : {outgoing, incoming}) {
    for (const LoadedList& list : lists) {
      if (!live(list.id)) loose_ends_ += list.room.size();
    }
  }
}

// ---- Columns -------------------------------------------------------------------------------

EdgeColumn* EdgeStore::find_column(std::uint64_t type_id, std::string_view name) {
  auto it = columns_.find(type_id);
  if (it == columns_.end()) return nullptr;
  for (EdgeColumn& column : it->second) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

const EdgeColumn* EdgeStore::find_column(std::uint64_t type_id, std::string_view name) const {
  return const_cast<EdgeStore*>(this)->find_column(type_id, name);
}

EdgeStore::SplitMeta EdgeStore::split_columns(std::uint64_t type_id, json::Object members) const {
  SplitMeta split;
  for (json::Member& member : members) {
    if (std::optional<double> number = column_number(member.value, find_column(type_id, member.name))) {
      split.columns.push_back(ColumnValue{std::move(member.name), *number, member.value.is_bool()});
    } else {
      split.rest.push_unsorted(std::move(member.name), std::move(member.value));
    }
  }
  split.rest.finish_unsorted();
  return split;
}

void EdgeStore::set_columns(std::uint64_t type_id, MetaRef index, const SplitMeta& split) {
  const auto row = static_cast<std::size_t>(index);
  for (const ColumnValue& value : split.columns) find_column(type_id, value.name)->values[row] = value.value;
}

void EdgeStore::make_room_for_columns(std::uint64_t type_id, MetaRef index, const SplitMeta& split) {
  const auto row = static_cast<std::size_t>(index);
  for (const ColumnValue& value : split.columns) {
    EdgeColumn* column = find_column(type_id, value.name);
    if (column == nullptr) {
      if (savepoint_) savepoint_->new_columns.emplace_back(type_id, value.name);
      if (!columns_.contains(type_id)) room_for_one(columns_);
      column = &columns_[type_id].emplace_back(EdgeColumn{value.name, {}, value.is_bool});
    }
    if (column->values.size() <= row) column->values.resize(row + 1, kNoValue);
  }
}

void EdgeStore::clear_row(std::uint64_t type_id, MetaRef index) {
  auto it = columns_.find(type_id);
  if (it == columns_.end()) return;
  const auto row = static_cast<std::size_t>(index);
  for (EdgeColumn& column : it->second) {
    if (row < column.values.size()) column.values[row] = kNoValue;
  }
}

EdgeStore::KeyChange EdgeStore::prepare_rekey(NodeId source, std::uint64_t type_id, const json::Value& key) {
  KeyChange change;
  if (!key.is_string()) return change;
  change.identity.emplace(EdgeKey{source, type_id, key.as_string()});
  change.reverse = change.identity;
  room_for_one(keyed_edges_);
  room_for_one(key_of_meta_);
  return change;
}

void EdgeStore::rekey(MetaRef index, KeyChange change) {
  forget_key(index);
  if (!change.identity || keyed_edges_.contains(*change.identity)) return;  // a load keeps the first holder too
  keep_key(index, *change.identity, true);
  keyed_edges_.emplace(std::move(*change.identity), index);
  key_of_meta_.emplace(index, std::move(*change.reverse));
}

void EdgeStore::forget_key(MetaRef index) {
  auto it = key_of_meta_.find(index);
  if (it == key_of_meta_.end()) return;
  keep_key(index, it->second, false);
  keyed_edges_.erase(it->second);
  key_of_meta_.erase(it);
}

// ---- Savepoint -----------------------------------------------------------------------------

void EdgeStore::begin_savepoint() {
  savepoint_ = std::make_unique<Savepoint>();
  savepoint_->loose_ends = loose_ends_;
}

void EdgeStore::end_savepoint(bool take_back) {
  std::unique_ptr<Savepoint> savepoint = std::move(savepoint_);
  if (savepoint && take_back) take_back_savepoint(*savepoint);
}

void EdgeStore::keep_list(AdjacencyMap& lists, NodeId id) {
  if (!savepoint_) return;
  const bool outgoing = &lists == &out_;
  auto& kept = outgoing ? savepoint_->out : savepoint_->in;
  if (kept.contains(id)) return;
  auto it = lists.find(id);
  auto& ends = outgoing ? savepoint_->out_ends : savepoint_->in_ends;
  if (auto end = ends.find(id); end != ends.end()) {
    // Only appends so far (a list is never erased without this note first): the list as it stood
    // is its first slots.
    assert(it != lists.end() && "a list with appends noted is still there");
    AdjList before(it->second);
    before.truncate(end->second);
    kept.try_emplace(id, std::move(before));
    ends.erase(end);
    return;
  }
  kept.try_emplace(id, it == lists.end() ? std::nullopt : std::optional<AdjList>(it->second));
}

void EdgeStore::keep_list_end(AdjacencyMap& lists, NodeId id) {
  if (!savepoint_) return;
  const bool outgoing = &lists == &out_;
  auto& kept = outgoing ? savepoint_->out : savepoint_->in;
  auto& ends = outgoing ? savepoint_->out_ends : savepoint_->in_ends;
  if (kept.contains(id) || ends.contains(id)) return;
  auto it = lists.find(id);
  if (it == lists.end()) {
    kept.try_emplace(id, std::nullopt);
    return;
  }
  ends.try_emplace(id, it->second.slot_count());
}

void EdgeStore::keep_row(std::uint64_t type_id, MetaRef index) {
  if (!savepoint_ || !savepoint_->kept_rows.insert(index).second) return;
  Savepoint::Row row{type_id, index, meta_.meta_value(index), {}};
  if (auto it = columns_.find(type_id); it != columns_.end()) {
    const auto at = static_cast<std::size_t>(index);
    for (const EdgeColumn& column : it->second) {
      if (at < column.values.size()) row.columns.emplace_back(column.name, column.values[at]);
    }
  }
  savepoint_->rows.push_back(std::move(row));
}

void EdgeStore::keep_key(MetaRef index, const EdgeKey& key, bool added) {
  if (savepoint_) savepoint_->keys.push_back(Savepoint::KeyNote{index, key, added});
}

namespace {

// Sets the entry of `key` back to what it was: `before`, or none.
template <class Map, class Value>
void put_back(Map& map, const typename Map::key_type& key, std::optional<Value>& before) {
  if (before) {
    map.insert_or_assign(key, std::move(*before));
  } else {
    map.erase(key);
  }
}

}  // namespace

void EdgeStore::take_back_savepoint(Savepoint& savepoint) {
  for (auto& [id, list] : savepoint.out) put_back(out_, id, list);
  for (auto& [id, list] : savepoint.in) put_back(in_, id, list);
  for (const auto& [id, slots] : savepoint.out_ends) out_.find(id)->second.truncate(slots);
  for (const auto& [id, slots] : savepoint.in_ends) in_.find(id)->second.truncate(slots);
  for (const Savepoint::Row& row : savepoint.rows) {
    meta_.replace_meta(static_cast<std::uint32_t>(row.index), row.stored ? *row.stored : json::Value(nullptr));
    clear_row(row.type_id, row.index);
    for (const auto& [name, value] : row.columns)
      find_column(row.type_id, name)->values[static_cast<std::size_t>(row.index)] = value;
  }
  for (const auto& added : savepoint.new_columns) {
    const std::string& name = added.second;
    auto it = columns_.find(added.first);
    if (it == columns_.end()) continue;
    std::erase_if(it->second, [&](const EdgeColumn& column) { return column.name == name; });
    if (it->second.empty()) columns_.erase(it);
  }
  for (auto note = savepoint.keys.rbegin(); note != savepoint.keys.rend(); ++note) {
    if (note->added) {
      keyed_edges_.erase(note->key);
      key_of_meta_.erase(note->index);
    } else {
      keyed_edges_.insert_or_assign(note->key, note->index);
      key_of_meta_.insert_or_assign(note->index, note->key);
    }
  }
  for (auto& [type_id, name] : savepoint.type_names) put_back(type_names_, type_id, name);
  loose_ends_ = savepoint.loose_ends;
}

// ---- Reads ---------------------------------------------------------------------------------

const AdjList* EdgeStore::outgoing(NodeId id) const {
  auto it = out_.find(id);
  return it == out_.end() ? nullptr : &it->second;
}

const AdjList* EdgeStore::incoming(NodeId id) const {
  auto it = in_.find(id);
  return it == in_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> EdgeStore::type_name(std::uint64_t type_id) const {
  auto it = type_names_.find(type_id);
  if (it == type_names_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::uint64_t EdgeStore::edge_count() const {
  std::uint64_t count = 0;
  for (const auto& [id, list] : out_) count += list.size();
  return count;
}

std::optional<json::Value> EdgeStore::meta_value(MetaRef ref) const { return meta_.meta_value(ref); }

std::optional<json::Value> EdgeStore::numeric_column_value(std::uint64_t type_id, MetaRef ref,
                                                           std::string_view name) const {
  if (ref >= 0) {
    if (const EdgeColumn* column = find_column(type_id, name)) {
      if (std::optional<json::Value> value = column_value_to_json(*column, ref)) return value;
    }
  }
  std::optional<json::Value> stored = meta_.meta_value(ref);
  if (!stored) return std::nullopt;
  const json::Value* member = stored->get(name);
  if (member == nullptr) return std::nullopt;
  return *member;
}

std::optional<json::Value> EdgeStore::meta_object(const AdjEntry& entry) const {
  if (entry.meta < 0) return std::nullopt;
  std::optional<json::Value> stored = meta_.meta_value(entry.meta);
  if (stored && !stored->is_object() && !stored->is_null()) return stored;
  json::Object merged;
  if (stored && stored->is_object()) merged = std::move(stored->as_object());
  if (auto it = columns_.find(entry.type_id); it != columns_.end()) {
    for (const EdgeColumn& column : it->second) {
      if (std::optional<json::Value> value = column_value_to_json(column, entry.meta))
        merged.set(column.name, std::move(*value));
    }
  }
  if (merged.empty()) return std::nullopt;
  return json::Value(std::move(merged));
}

std::optional<json::Value> column_value_to_json(const EdgeColumn& column, MetaRef index) {
  if (index < 0 || static_cast<std::size_t>(index) >= column.values.size()) return std::nullopt;
  const double value = column.values[static_cast<std::size_t>(index)];
  if (std::isnan(value)) return std::nullopt;
  if (column.is_bool) return json::Value(value != 0.0);
  if (!std::isfinite(value)) return std::nullopt;
  if (std::fabs(value) < kExactIntegerLimit && value == std::trunc(value)) {
    if (value < 0) return json::Value(static_cast<std::int64_t>(value));
    return json::Value(static_cast<std::uint64_t>(value));
  }
  return json::Value(value);
}

}  // namespace varnoke
