/*
 * Keeps a small record for each node, found by id, with the larger parts held elsewhere. The slug
 * and any spatial meta lie together in a byte store that is only appended to, and the collection
 * is a number into a table of interned names, one above its index, with 0 for none. Beside the
 * records stand an ordered member list for each collection and running counts of its nodes and of
 * those whose key follows from the slug. put and the load functions keep all of these in step;
 * take removes a record and its counts, while leave_collection updates the list. Returned views
 * point into the model, so a later change may end them.
 */
#include "core/node_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/coding.h"
#include "common/hash.h"
#include "common/json_scan.h"
#include "common/map_capacity.h"
#include "common/safe_hash.h"
#include "common/slot_order.h"

namespace varnoke {

NodeModel::NodeModel() : slugs_(make_memory_payloads()) {}
NodeModel::~NodeModel() = default;
NodeModel::NodeModel(NodeModel&&) noexcept = default;
NodeModel& NodeModel::operator=(NodeModel&&) noexcept = default;

std::optional<NodeRef> NodeModel::find(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return ref(it->second);
}

// Out of line, with the map's prefetch inlined into it: g++ 12 drops a call to a function whose
// only effect is a prefetch, which the map's prefetch is wherever it is not inlined.
[[gnu::flatten]] void NodeModel::prefetch(NodeId id) const { records_.prefetch(id); }

// The collection is guessed to be the last one interned; a wrong guess costs only a useless
// prefetch. The size test covers a model that has interned nothing yet.
[[gnu::flatten]] void NodeModel::prefetch_put(NodeId id) const {
  records_.prefetch(id);
  if (last_interned_ >= collections_.size()) return;
  if (auto list = members_.find(collections_[last_interned_].hash); list != members_.end()) list->second.prefetch(id);
}

std::optional<PayloadLocation> NodeModel::location(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return PayloadLocation{it->second.payload_offset, it->second.payload_len};
}

std::optional<NodeSlug> NodeModel::slug_at(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return NodeSlug{slug_of(it->second), it->second.payload_offset, it->second.payload_len};
}

// An unknown node gives nullopt, while a held node without a collection gives an empty view.
std::optional<std::string_view> NodeModel::collection_of(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  const std::uint32_t collection = it->second.collection;
  return collection != 0 ? std::string_view(collections_[collection - 1].name) : std::string_view();
}

// The payload's location comes back from the same lookup, so the caller need not search for the
// record again.
std::optional<PayloadLocation> NodeModel::prefetch_slug(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // One cache line: the slug's length and its first bytes.
  if (const auto first = slugs_->resident(it->second.slug_offset, 1)) __builtin_prefetch(first->data());
  return PayloadLocation{it->second.payload_offset, it->second.payload_len};
}

// The place carries a pointer to the record itself, which lets move_payload skip the lookup. It
// lasts only while the table neither moves nor drops that record.
std::optional<NodeModel::PayloadPlace> NodeModel::payload_place(NodeId id) {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  Record& record = it->second;
  return PayloadPlace{PayloadLocation{record.payload_offset, record.payload_len}, record.collection,
                      record.spatial != 0, &record};
}

// Only looks the name up and never interns it. The result is one above the table index, the form
// in which records and PayloadPlace hold it.
std::optional<std::uint32_t> NodeModel::collection_id(std::string_view collection) const {
  auto it = collection_ids_.find(absl::string_view(collection.data(), collection.size()));
  if (it == collection_ids_.end()) return std::nullopt;
  return it->second + 1;
}

// Writes through the pointer in `place`, so the record must not have moved since payload_place.
// Slug, meta and the key flag stay as they are; only the payload and the node's position in its
// list change.
void NodeModel::move_payload(NodeId id, const PayloadPlace& place, PayloadLocation at) {
  Record& record = *place.record;
  record.payload_offset = at.offset;
  record.payload_len = at.length;
  if (place.collection == 0) return;
  const Collection& collection = collections_[place.collection - 1];
  // As in put(): a list of the empty name never moves its member.
  if (collection.name.empty()) return;
  // The name is recorded only along with a newly made list.
  auto [list, created] = members_.try_emplace(collection.hash);
  list->second.move_to_end(id);  // a new list takes the node as put() would
  if (created) names_.try_emplace(collection.hash, place.collection - 1);
}

// The record is requested for writing, since move_payload will change it.
void NodeModel::prefetch_move(NodeId id, const PayloadPlace& place) const {
  __builtin_prefetch(place.record, 1);
  if (place.collection == 0 || place.collection > collections_.size()) return;
  if (auto list = members_.find(collections_[place.collection - 1].hash); list != members_.end())
    list->second.prefetch(id);
}

// nullopt also covers a held node whose flag is clear: its key is then not known to follow from
// the slug, which says nothing about whether the payload has one.
std::optional<std::string_view> NodeModel::slug_key(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.key_from_slug == 0) return std::nullopt;
  return key_of_slug(slug_of(it->second));
}

// Gives the collection's number when the slug-keyed count has reached the node count, which means
// that every record in it is counted. With 3 of 3 the number is returned, with 2 of 3 it is 0. An
// unknown node gives nullopt.
std::optional<std::uint32_t> NodeModel::unique_key_collection(NodeId id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  const std::uint32_t collection = it->second.collection;
  if (collection == 0) return 0;
  const Collection& held = collections_[collection - 1];
  return held.slug_keyed == held.nodes ? collection : 0;
}

// The list's length must match as well, because set_members can install an order that does not
// agree with the records.
std::uint32_t NodeModel::unique_key_collection_of(std::uint64_t collection_hash) const {
  auto it = names_.find(collection_hash);
  const IdSequence* listed = members(collection_hash);
  if (it == names_.end() || listed == nullptr) return 0;
  const Collection& held = collections_[it->second];
  return held.slug_keyed == held.nodes && listed->size() == held.nodes ? it->second + 1 : 0;
}

// One record is enough to look at: if its collection counts as many nodes as there are records, no
// record can lie outside it.
std::uint32_t NodeModel::sole_unique_key_collection() const {
  if (records_.empty()) return 0;
  const std::uint32_t collection = records_.begin()->second.collection;
  if (collection == 0) return 0;
  const Collection& held = collections_[collection - 1];
  return held.nodes == records_.size() && held.slug_keyed == held.nodes ? collection : 0;
}

// Compares without parsing: for the key a1, the text must be "a1" with its quotes, 4 characters
// for 2. The size test runs before front() and back(), so an empty text is never indexed.
bool NodeModel::is_slug_key_text(std::string_view slug, std::string_view key_text) {
  const std::string_view key = key_of_slug(slug);
  return json::lex::is_plain_text(key) && key_text.size() == key.size() + 2 && key_text.front() == '"' &&
         key_text.back() == '"' && key_text.substr(1, key.size()) == key;
}

// Although const, this changes the record's flag and its collection's count. The flag is set first
// because slug_keyed reads it, and it was clear before, so the record cannot be counted twice.
void NodeModel::learn_slug_key(NodeId id, std::string_view key_text) const {
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.key_from_slug != 0 || !is_slug_key_text(slug_of(it->second), key_text)) return;
  it->second.key_from_slug = 1;
  if (slug_keyed(it->second)) ++collections_[it->second.collection - 1].slug_keyed;
}

// Works in blocks of 16, so 40 ids go as 16, 16 and 8. Each block takes separate passes: request
// the records, find them and request their slugs, report the payload places, then read the slugs.
// Split this way, the memory waits of a block overlap instead of adding up.
void NodeModel::read_slugs(std::span<const NodeId> ids, std::span<std::optional<SlugRead>> out,
                           absl::FunctionRef<void(std::size_t, PayloadLocation)> placed) const {
  assert(out.size() == ids.size());
  constexpr std::size_t kBlock = 16;
  // These point into the record table, so `placed` must not add or remove nodes.
  std::array<const Record*, kBlock> held;
  for (std::size_t start = 0; start < ids.size(); start += kBlock) {
    const std::size_t count = std::min(kBlock, ids.size() - start);
    for (std::size_t i = 0; i < count; ++i) records_.prefetch(ids[start + i]);
    for (std::size_t i = 0; i < count; ++i) {
      const auto it = records_.find(ids[start + i]);
      held[i] = it != records_.end() ? &it->second : nullptr;
      // One cache line: the slug's length and its first bytes.
      if (held[i] == nullptr) continue;
      if (const auto first = slugs_->resident(held[i]->slug_offset, 1)) __builtin_prefetch(first->data());
    }
    // Reported before any slug of the block is read, with the index into `ids` and not into the
    // block. Unknown nodes are not reported.
    for (std::size_t i = 0; i < count; ++i) {
      if (held[i] != nullptr) placed(start + i, PayloadLocation{held[i]->payload_offset, held[i]->payload_len});
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<SlugRead>& read = out[start + i];
      if (held[i] == nullptr) {
        // `out` may hold an earlier result, so an unknown node has to clear its entry.
        read.reset();
        continue;
      }
      const Record& record = *held[i];
      const std::string_view slug = slug_of(record);
      read = SlugRead{NodeSlug{slug, record.payload_offset, record.payload_len},
                      record.key_from_slug != 0 ? std::optional<std::string_view>(key_of_slug(slug)) : std::nullopt};
    }
  }
}

// Null means no list was ever made for the hash. A collection whose members have all left may
// still give an empty list.
const IdSequence* NodeModel::members(std::uint64_t collection_hash) const {
  auto it = members_.find(collection_hash);
  return it != members_.end() ? &it->second : nullptr;
}

bool NodeModel::holds_only(std::uint64_t collection_hash) const {
  auto it = names_.find(collection_hash);
  return it != names_.end() && collections_[it->second].nodes == records_.size();
}

std::optional<std::string_view> NodeModel::collection_name(std::uint64_t collection_hash) const {
  auto it = names_.find(collection_hash);
  if (it == names_.end()) return std::nullopt;
  return std::string_view(collections_[it->second].name);
}

// A record counts in at most one collection, so the sum reaches the number of records only when
// none lies under the empty name or under no name. An empty model gives true.
bool NodeModel::all_in_named_collections() const {
  std::uint64_t named = 0;
  for (const Collection& collection : collections_) {
    if (!collection.name.empty()) named += collection.nodes;
  }
  return named == records_.size();
}

// Interned names outlive their nodes, hence the test for a count above zero. The views end when
// interning a new name moves the table.
std::vector<std::string_view> NodeModel::held_collection_names() const {
  std::vector<std::string_view> names;
  for (const Collection& collection : collections_) {
    if (collection.nodes > 0 && !collection.name.empty()) names.emplace_back(collection.name);
  }
  return names;
}

// Runs in three stages: make room and store the slug, bring the member lists up to date, then
// write the record and its counts. The caller passes the collection the node had before, and the
// lists are corrected from that, not from the record.
NodeRef NodeModel::put(NodeId id, std::string_view slug, std::optional<std::string_view> collection,
                       std::unique_ptr<SpatialMeta> spatial_meta, PayloadLocation at,
                       std::optional<std::string_view> previous_collection, std::optional<bool> key_from_slug) {
  // `previous_collection` may view this model's own names, which interning a new name moves: it is
  // read before anything is interned.
  const bool had_collection = previous_collection && !previous_collection->empty();
  const bool same_collection = had_collection && collection == previous_collection;
  const std::uint64_t previous_hash = had_collection ? seahash(*previous_collection) : 0;
  // What may fail to allocate comes first, while nothing has changed: a new node's slug and the
  // room for its record and meta (a failed growth of an Abseil table would wreck it).
  auto held = records_.find(id);
  const bool known = held != records_.end();
  // A held slug stays; it is stored again only beside a meta it does not hold yet.
  std::optional<std::uint64_t> slug_offset;
  if (!known) {
    slug_offset = store_slug(slug, spatial_meta.get());
  } else if (spatial_meta && !holds_meta(held->second, spatial_meta.get())) {
    slug_offset = store_slug(slug_of(held->second), spatial_meta.get());
  }
  // A held node's record is written where it is: making room could move every record, and an
  // edit's places (payload_place) must outlive re-puts.
  if (!known) room_for_one(records_);
  // This comes before any pointer to a list is taken, since growing the table of lists could move
  // them.
  if (collection) make_room_for_members(*collection);
  // A re-put in the same collection leaves the list and joins it again at the end.
  IdSequence* same_list = nullptr;
  if (same_collection) {
    auto it = members_.find(previous_hash);
    if (it != members_.end()) same_list = &it->second;
  }
  if (same_list != nullptr) {
    same_list->move_to_end(id);
  } else if (had_collection) {
    auto it = members_.find(previous_hash);
    if (it != members_.end()) it->second.erase(id);
  }
  if (collection && same_list == nullptr) {
    const std::uint64_t hash = seahash(*collection);
    const std::uint32_t collection_id = intern(*collection);
    IdSequence& list = members_[hash];
    // A node put again under the empty name also arrives here, because had_collection is false for
    // it. The contains() test keeps it from being listed twice and leaves it at its place.
    if (!previous_collection || !list.contains(id)) list.push_back(id);
    names_.try_emplace(hash, collection_id);  // a recorded name stays
  }

  Record& record = known ? held->second : records_[id];
  // The record leaves the count under its old slug, flag and collection, before any of them
  // changes; it joins again below under the new ones. Taken off later, it could be subtracted from
  // the wrong collection.
  count_slug_keyed(record, -1);
  if (slug_offset) record.slug_offset = *slug_offset;
  set_collection(record, collection);
  set_spatial(record, spatial_meta != nullptr);
  record.payload_offset = at.offset;
  record.payload_len = at.length;
  // A new record starts with the flag clear.
  if (key_from_slug) record.key_from_slug = *key_from_slug ? 1 : 0;
  count_slug_keyed(record, 1);
  return ref(record);
}

// The id is appended to the list without a look for an earlier entry.
void NodeModel::load(NodeId id, const NodeData& node) {
  const std::optional<std::uint64_t> list = load_record(id, node.slug, node.collection, node.spatial_meta.get(),
                                                        PayloadLocation{node.payload_offset, node.payload_len});
  if (list) members_[*list].push_back(id);
}

// Writes the records first and gathers the new members by collection, so that each list is
// extended in one go at the end. A large load into an empty model fills the table in slot order;
// other loads go node by node.
void NodeModel::load_many(std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                          absl::FunctionRef<LoadedNode(std::size_t)> node_at) {
  // Each collection's new members in load order; a load names few collections.
  std::vector<std::pair<std::uint64_t, std::vector<NodeId>>> joined;
  // Index of the list joined last: a run of nodes from one collection finds it without a search.
  std::size_t last = 0;
  auto join = [&](std::uint64_t list, NodeId id) {
    if (last >= joined.size() || joined[last].first != list) {
      last = static_cast<std::size_t>(
          std::find_if(joined.begin(), joined.end(), [&](const auto& held) { return held.first == list; }) -
          joined.begin());
      if (last == joined.size()) joined.emplace_back(list, std::vector<NodeId>());
    }
    joined[last].second.push_back(id);
  };
  if (records_.empty() && count >= kLoadInSlotOrder) {
    load_in_slot_order(count, id_at, node_at, join);
  } else {
    // Each record's place is asked for a few nodes ahead: found as the nodes come, each would wait
    // for memory.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < count; ++i) {
      // With 10 nodes, the steps for nodes 0 and 1 request nodes 8 and 9; the later steps have
      // nothing left to request.
      if (i + kAhead < count) records_.prefetch(id_at(i + kAhead));
      const LoadedNode node = node_at(i);
      const std::optional<std::uint64_t> list =
          load_record(node.id, node.slug, node.collection, node.spatial_meta, node.at);
      if (list) join(*list, node.id);
    }
  }
  for (auto& [hash, ids] : joined) {
    IdSequence& list = members_[hash];
    // A list without slots takes over the gathered ids whole. Otherwise they go after the members
    // already there, whose order stays.
    if (list.slot_count() == 0) {
      list = IdSequence(std::move(ids));
    } else {
      for (const NodeId id : ids) list.push_back(id);
    }
  }
}

template <class Join>
void NodeModel::load_in_slot_order(std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                                   absl::FunctionRef<LoadedNode(std::size_t)> node_at, Join&& join) {
  // Room for the whole load comes first: a table that grew while being filled would give the
  // records other slots than those they were sorted by.
  reserve_whole(records_, count);
  // The records are made in load order (slugs stored, names interned, lists joined, as
  // load_record would), then go into the table in the order of its slots.
  std::string_view last_name;
  std::uint32_t last_collection = 0;
  std::uint64_t last_list = 0;
  bool named = false;
  const std::vector<std::pair<NodeId, Record>> records = in_slot_order(records_, count, id_at, [&](std::size_t i) {
    const LoadedNode node = node_at(i);
    if (!named || node.collection != last_name) {
      // This is a view of the loaded node's text, which therefore has to stay readable until the
      // next node has been compared with it.
      last_name = node.collection;
      named = true;
      last_collection = 0;
      if (!last_name.empty()) {
        make_room_for_members(last_name);
        last_collection = intern(last_name) + 1;
        last_list = collections_[last_collection - 1].hash;
        names_.try_emplace(last_list, last_collection - 1);
      }
    }
    Record record;
    record.payload_offset = node.at.offset;
    record.slug_offset = store_slug(node.slug, node.spatial_meta);
    record.payload_len = node.at.length;
    record.collection = last_collection;
    record.spatial = node.spatial_meta != nullptr ? 1 : 0;
    if (last_collection != 0) {
      // Counted here, before the record is in the table, so a node listed twice is counted twice
      // until the loop below corrects it.
      ++collections_[last_collection - 1].nodes;
      join(last_list, node.id);
    }
    return std::pair<NodeId, Record>(node.id, record);
  });
  for (const auto& [id, record] : records) {
    auto [at, added] = records_.try_emplace(id, record);
    spatial_records_ += record.spatial;
    if (added) continue;
    // A node listed twice: the later row stands, as one load after another leaves it.
    spatial_records_ -= at->second.spatial;
    set_collection(at->second, std::nullopt);
    at->second = record;
  }
}

// Writes the record and its counts but no member list. The hash of the list to join is returned
// for the caller to append to, or nullopt for a node without a collection.
std::optional<std::uint64_t> NodeModel::load_record(NodeId id, std::string_view slug, std::string_view collection,
                                                    const SpatialMeta* meta, PayloadLocation at) {
  std::optional<std::uint64_t> slug_offset;
  // A stored entry is reused when the slug is the same and no other meta is wanted. If the new row
  // has no meta, bytes left behind the slug do no harm, since the record's spatial bit decides
  // whether they are read.
  if (auto held = records_.find(id);
      held == records_.end() || slug_of(held->second) != slug || (meta && !holds_meta(held->second, meta)))
    slug_offset = store_slug(slug, meta);
  room_for_one(records_);
  if (!collection.empty()) make_room_for_members(collection);
  Record& record = records_[id];
  // No matching step up follows, as the flag is cleared at the end and a record without it is not
  // counted.
  count_slug_keyed(record, -1);
  if (slug_offset) record.slug_offset = *slug_offset;
  std::optional<std::uint64_t> list;
  if (collection.empty()) {
    set_collection(record, std::nullopt);
  } else {
    set_collection(record, collection);
    list = collections_[record.collection - 1].hash;
    names_.try_emplace(*list, record.collection - 1);
  }
  set_spatial(record, meta != nullptr);
  record.payload_offset = at.offset;
  record.payload_len = at.length;
  record.key_from_slug = 0;  // the payload is not read here
  return list;
}

// The texts are copied out before the record goes. The node stays in its member list until
// leave_collection, and its slug bytes remain in the store.
std::optional<NodeData> NodeModel::take(NodeId id) {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  const NodeRef held = ref(it->second);
  NodeData node;
  node.slug = std::string(held.slug);
  node.collection = std::string(held.collection);
  if (held.spatial_meta != nullptr) node.spatial_meta = std::make_unique<SpatialMeta>(*held.spatial_meta);
  node.payload_offset = held.payload_offset;
  node.payload_len = held.payload_len;
  // This must precede set_collection: once the collection is 0 the record no longer passes as
  // slug-keyed, and the count would stay one too high.
  count_slug_keyed(it->second, -1);
  set_collection(it->second, std::nullopt);
  set_spatial(it->second, false);
  records_.erase(it);
  return node;
}

// Changes the list only, not the record or the node count. A collection without a list is left
// alone.
void NodeModel::leave_collection(NodeId id, std::string_view collection) {
  const std::uint64_t hash = seahash(collection);
  auto it = members_.find(hash);
  if (it == members_.end()) return;
  it->second.erase(id);
  // The emptied list stays; the name goes with the last member.
  if (it->second.empty()) names_.erase(hash);
}

// Replaces the whole order; the records, the counts and the recorded names are not touched.
void NodeModel::set_members(std::uint64_t collection_hash, std::span<const NodeId> order) {
  members_[collection_hash] = IdSequence(order);
}

// Collects the nodes that have a meta, sorts them, then visits, so the order does not depend on
// the layout of the hash table. The record pointers are kept across the visits, so `visit` must
// not change the model.
void NodeModel::for_each_spatial_meta(absl::FunctionRef<void(NodeId, const SpatialMeta&)> visit) const {
  // Each node at its place in its collection's list (the first, should a restored list repeat it);
  // the nodes no list holds after them, by id.
  struct Placed {
    bool unlisted;
    std::uint64_t list;
    std::size_t slot;
    NodeId id;
    const Record* record;
  };
  if (spatial_records_ == 0) return;
  std::vector<Placed> placed;
  for (const auto& [id, record] : records_) {
    if (record.spatial == 0) continue;
    Placed at{true, 0, 0, id, &record};
    const std::uint64_t hash = record.collection != 0 ? collections_[record.collection - 1].hash : 0;
    if (const IdSequence* list = record.collection != 0 ? members(hash) : nullptr) {
      list->for_each_slot_of(id, [&](std::size_t slot) {
        // Keeps the lowest slot: a node found at slots 5 and 2 is placed at 2.
        if (at.unlisted || slot < at.slot) {
          at.unlisted = false;
          at.list = hash;
          at.slot = slot;
        }
      });
    }
    placed.push_back(at);
  }
  // false sorts before true, so listed nodes come first, by list hash and slot.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.unlisted, a.list, a.slot, a.id) < std::tie(b.unlisted, b.list, b.slot, b.id);
  });
  // The meta is a temporary copy that ends with the call, so `visit` must not keep its address.
  for (const Placed& at : placed) visit(at.id, *spatial_of(*at.record));
}

// Interned names and stored slugs go too, so collection numbers obtained earlier no longer mean
// anything.
void NodeModel::clear() { *this = NodeModel(); }

// rehash(0) shrinks a table to fit what it holds, which may move its entries: places from
// payload_place do not survive this. Slug bytes and interned names are not reduced.
void NodeModel::trim() {
  records_.rehash(0);
  members_.rehash(0);
  for (auto& [hash, list] : members_) list.shrink_to_fit();
  names_.rehash(0);
}

NodeModelMemory NodeModel::memory() const {
  NodeModelMemory out;
  out.node_capacity = map_capacity(records_);
  for (const auto& [id, record] : records_) out.text_bytes += slug_of(record).size();
  // A name is weighed once for each of its nodes, although it is stored once: 100 nodes under a
  // name of 5 bytes add 500.
  for (const Collection& collection : collections_) out.text_bytes += collection.nodes * collection.name.size();
  for (const auto& [hash, list] : members_) out.member_slots += list.capacity();
  out.member_capacity = map_capacity(members_);
  return out;
}

// The slug and the collection name are views into the model; the meta is a copy.
NodeRef NodeModel::ref(const Record& record) const {
  NodeRef out;
  out.slug = slug_of(record);
  if (record.collection != 0) out.collection = collections_[record.collection - 1].name;
  if (record.spatial != 0) out.spatial_meta = spatial_of(record);
  out.payload_offset = record.payload_offset;
  out.payload_len = record.payload_len;
  return out;
}

// Reads the length, then that many bytes of text. The length is in ULEB128: seven bits to a byte,
// lowest first, with the high bit set while more follow. For 300 the bytes are 0xAC and 0x02,
// giving 44 + (2 << 7) = 300.
std::string_view NodeModel::slug_of(const Record& record) const {
  std::uint64_t at = record.slug_offset;
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>((*slugs_->resident(at++, 1))[0]);
    length |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  return *slugs_->resident(at, static_cast<std::uint32_t>(length));
}

namespace {

// The forms of a meta after a slug: a point's centroid is its whole box.
constexpr char kPointMeta = 0;
constexpr char kWholeMeta = 1;
// Two doubles, 16 bytes, where a whole meta takes six, 48 bytes.
constexpr std::size_t kPointBytes = 2 * sizeof(double);

// Unlike ==, this tells 0.0 from -0.0 and finds a NaN equal to itself if its bits are the same.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The match must be exact, because spatial_of rebuilds the box from the centroid alone.
bool is_point(const SpatialMeta& meta) {
  return same_bits(meta.bbox_min_lat, meta.centroid_lat) && same_bits(meta.bbox_max_lat, meta.centroid_lat) &&
         same_bits(meta.bbox_min_lon, meta.centroid_lon) && same_bits(meta.bbox_max_lon, meta.centroid_lon);
}

}  // namespace

// Lays out an entry as length, slug and, with a meta, a form byte and its doubles. The slug abc
// with a point takes 1 + 3 + 1 + 16 = 21 bytes. Nothing in the entry says whether a meta follows;
// the record's spatial bit does.
std::uint64_t NodeModel::store_slug(std::string_view slug, const SpatialMeta* meta) {
  // One append of a copy made first: `slug` may view the space the append moves.
  std::string& entry = slug_scratch_;
  entry.clear();
  put_uleb128(entry, slug.size());
  entry.append(slug);
  if (meta != nullptr) {
    const bool point = is_point(*meta);
    entry.push_back(point ? kPointMeta : kWholeMeta);
    const std::size_t at = entry.size();
    // The centroid stands first, so a point is simply the first two values. spatial_of reads the
    // same order.
    const double v[6] = {meta->centroid_lat, meta->centroid_lon, meta->bbox_min_lat,
                         meta->bbox_min_lon, meta->bbox_max_lat, meta->bbox_max_lon};
    entry.resize(at + (point ? kPointBytes : sizeof v));
    std::memcpy(entry.data() + at, v, entry.size() - at);
  }
  return slugs_->append(entry).offset;
}

// The form byte is read just past the end of the slug's view. That works because store_slug writes
// slug and meta in one append, and only when the spatial bit is set.
SpatialMetaRef NodeModel::spatial_of(const Record& record) const {
  if (record.spatial == 0) return {};
  const std::string_view slug = slug_of(record);
  const char* form = slug.data() + slug.size();
  double v[6];
  if (*form == kPointMeta) {
    // memcpy, since the doubles follow a text of any length and need not be aligned.
    std::memcpy(v, form + 1, kPointBytes);
    return SpatialMeta{v[0], v[1], v[0], v[1], v[0], v[1]};
  }
  std::memcpy(v, form + 1, sizeof v);
  return SpatialMeta{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Two absent metas match; an absent one never matches a present one.
bool NodeModel::holds_meta(const Record& record, const SpatialMeta* meta) const {
  const SpatialMetaRef held = spatial_of(record);
  if (held.get() == nullptr || meta == nullptr) return held.get() == meta;
  return same_bits(held->centroid_lat, meta->centroid_lat) && same_bits(held->centroid_lon, meta->centroid_lon) &&
         same_bits(held->bbox_min_lat, meta->bbox_min_lat) && same_bits(held->bbox_min_lon, meta->bbox_min_lon) &&
         same_bits(held->bbox_max_lat, meta->bbox_max_lat) && same_bits(held->bbox_max_lon, meta->bbox_max_lon);
}

// Lets the later inserts into the two tables go through without a growth. The name itself is
// interned here.
void NodeModel::make_room_for_members(std::string_view collection) {
  const std::uint32_t id = intern(collection);  // a name without nodes is listed nowhere
  if (members_.contains(collections_[id].hash)) return;
  room_for_one(members_);
  room_for_one(names_);
}

// Returns the table index, not the number that records hold, which is one higher. An index stays
// valid until the model is cleared, but adding a name may move the table and end views of the
// names in it.
std::uint32_t NodeModel::intern(std::string_view collection) {
  // Puts come in runs of one collection.
  if (last_interned_ < collections_.size() && collections_[last_interned_].name == collection) return last_interned_;
  // This Abseil's string_view is its own type, not std::string_view.
  auto it = collection_ids_.find(absl::string_view(collection.data(), collection.size()));
  if (it != collection_ids_.end()) return last_interned_ = it->second;
  const auto id = static_cast<std::uint32_t>(collections_.size());
  // Key and room first: a failed growth would leave the table broken.
  std::string key(collection);
  room_for_one(collection_ids_);
  collections_.push_back(Collection{.name = std::string(collection), .hash = seahash(collection)});
  collection_ids_.emplace(std::move(key), id);
  return last_interned_ = id;
}

// The flag alone is not enough: the slug must also yield a key under the name of the collection
// the record is in now.
bool NodeModel::slug_keyed(const Record& record) const {
  if (record.key_from_slug == 0 || record.collection == 0) return false;
  return key_under(collections_[record.collection - 1].name, slug_of(record)).has_value();
}

// Call with -1 before the record's slug, flag or collection changes, and with 1 after, when
// set_collection has already counted the node.
void NodeModel::count_slug_keyed(const Record& record, int step) {
  if (!slug_keyed(record)) return;
  Collection& held = collections_[record.collection - 1];
  assert((step > 0 || held.slug_keyed > 0) && "a record leaves the count it joined");
  // The step of -1 becomes the largest 64-bit value, and the unsigned sum wraps round: 5 becomes
  // 4.
  held.slug_keyed += static_cast<std::uint64_t>(step);
  assert(held.slug_keyed <= held.nodes && "slug-keyed records are some of the collection's records");
}

// Taking the old bit off before adding the new one leaves the total unchanged when a record is set
// to what it already was.
void NodeModel::set_spatial(Record& record, bool spatial) {
  spatial_records_ -= record.spatial;
  record.spatial = spatial ? 1 : 0;
  spatial_records_ += record.spatial;
}

// Moves the record between the node counts only; lists and slug-keyed counts are the caller's
// work. Setting the same collection again goes, for instance, from 3 to 2 and back to 3.
void NodeModel::set_collection(Record& record, std::optional<std::string_view> collection) {
  if (record.collection != 0) {
    assert(collections_[record.collection - 1].nodes > 0 && "the record was counted when it came");
    --collections_[record.collection - 1].nodes;
  }
  record.collection = 0;
  if (!collection) return;
  // intern may move the table, so the collection is reached by index afterwards and not through an
  // earlier reference.
  const std::uint32_t id = intern(*collection);
  ++collections_[id].nodes;
  record.collection = id + 1;
}

}  // namespace varnoke
