// The node model: every node record held in memory, the member list of each collection and the
// collection names. A record is 24 bytes: payload location, where its slug sits in the model's slug
// space (each slug stored once, after its length, and followed by the node's spatial meta when it
// has one: a point as its two coordinates, any other geometry whole), an interned collection id,
// and a flag for the meta. Like the payload store, the slug space only grows: a re-put that changes
// a node's meta stores its slug again with the new meta.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/id_sequence.h"
#include "common/safe_hash.h"
#include "core/node_data.h"
#include "core/payload_store.h"

namespace varnoke {

// Sizes the memory report shows of the node model.
struct NodeModelMemory {
  std::uint64_t node_capacity = 0;    // records the node map holds before it grows
  std::uint64_t text_bytes = 0;       // slug and collection-name bytes, per node
  std::uint64_t member_slots = 0;     // slots of every member list
  std::uint64_t member_capacity = 0;  // lists the member-list map holds before it grows
};

class NodeModel {
  struct Record;

 public:
  NodeModel();
  ~NodeModel();
  NodeModel(NodeModel&&) noexcept;
  NodeModel& operator=(NodeModel&&) noexcept;

  // ---- Nodes -------------------------------------------------------------------------------
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  bool contains(NodeId id) const { return records_.contains(id); }
  // The node's record, valid until the model changes.
  std::optional<NodeRef> find(NodeId id) const;
  // Asks for the memory find(id) reads first, for a caller about to look up several ids.
  void prefetch(NodeId id) const;
  // Asks for what a put of a new node `id` into the collection put last writes first: its record's
  // place and its place in that collection's member list.
  void prefetch_put(NodeId id) const;
  std::optional<PayloadLocation> location(NodeId id) const;
  // The record's slug and payload place, without its collection or spatial meta.
  std::optional<NodeSlug> slug_at(NodeId id) const;
  // The record's collection (empty for none), without reading its slug; none when not held.
  std::optional<std::string_view> collection_of(NodeId id) const;
  // Asks for the slug bytes of a held node about to be read, and gives its payload's place.
  std::optional<PayloadLocation> prefetch_slug(NodeId id) const;
  // The node's `_key` read from its slug (the text after the first '/', the whole slug without
  // one) when its payload was put with that `_key` as a plain string (printable ASCII without
  // quotes or backslashes); none when not held or not known so.
  std::optional<std::string_view> slug_key(NodeId id) const;
  // Where a slug is cut into its collection and its key: at the first '/' from `from` on; npos
  // when there is none (a slug without '/' is all key). A plain loop: slugs are short, and a call
  // out to memchr cost more than the search.
  static std::size_t slug_cut(std::string_view slug, std::size_t from = 0) {
    while (from < slug.size() && slug[from] != '/') ++from;
    return from < slug.size() ? from : std::string_view::npos;
  }
  // The text after the slug's first '/', the whole slug without one: the key slug_key() gives.
  static std::string_view key_of_slug(std::string_view slug) {
    const std::size_t cut = slug_cut(slug);
    return cut == std::string_view::npos ? slug : slug.substr(cut + 1);
  }
  // The text before the slug's first '/', empty without one.
  static std::string_view collection_of_slug(std::string_view slug) {
    const std::size_t cut = slug_cut(slug);
    return cut == std::string_view::npos ? std::string_view() : slug.substr(0, cut);
  }
  // Whether `key_text`, the compact JSON text of a payload's `_key`, is the slug's key
  // (key_of_slug) as a string of printable ASCII without quotes
  // or backslashes: what a put records as a key read from the slug.
  static bool is_slug_key_text(std::string_view slug, std::string_view key_text);
  // A read of the held node's payload found its `_key` to have the compact text `key_text`: when
  // that is the slug's key (is_slug_key_text), slug_key() answers for the node from now on, as for
  // a node put with that key, until it is written again. The flag caches what the payload says,
  // so a reader may set it.
  void learn_slug_key(NodeId id, std::string_view key_text) const;
  // The text after `collection` and '/' when the slug begins so (the `_key` a lookup by key under
  // that collection finds the node by); none otherwise.
  static std::optional<std::string_view> key_under(std::string_view collection, std::string_view slug) {
    if (!slug.starts_with(collection) || slug_cut(slug, collection.size()) != collection.size()) return std::nullopt;
    return slug.substr(collection.size() + 1);
  }
  // The interned number (1 and up) of the held node's collection when no two nodes of that
  // collection hold one `_key`, known without a payload: each was put with its slug's key and has a
  // slug beginning with the collection's name and '/'. 0 when not known so; none when not held.
  std::optional<std::uint32_t> unique_key_collection(NodeId id) const;
  // The same for the collection with this hash, whose member list must also list each of its nodes
  // once: its number, or 0.
  std::uint32_t unique_key_collection_of(std::uint64_t collection_hash) const;
  // The number of the collection every held node lies in when it is such a collection; 0 otherwise.
  std::uint32_t sole_unique_key_collection() const;
  // Calls visit(id, key) for every node slug_key answers for, with that key, in no defined order.
  template <class Visit>
  void for_each_slug_key(Visit&& visit) const {
    for (const auto& [id, record] : records_) {
      if (record.key_from_slug != 0) visit(id, key_of_slug(slug_of(record)));
    }
  }
  // Calls visit(id, PayloadLocation) for every node, in no defined order, without reading slugs.
  template <class Visit>
  void for_each_location(Visit&& visit) const {
    for (const auto& [id, record] : records_) visit(id, PayloadLocation{record.payload_offset, record.payload_len});
  }
  // Calls visit(id, meta) for every node with a spatial meta, in the order of their latest put as
  // far as it is kept: each collection's members in list order (the collections by hash), then the
  // nodes without a collection by id. One pass over the records and a sort of those nodes: the
  // members without a meta cost nothing. A grid filed in this order lists a cell's members as a live
  // grid does, whatever the hashing of this process. Reads the slug space only for those nodes.
  void for_each_spatial_meta(absl::FunctionRef<void(NodeId, const SpatialMeta&)> visit) const;
  // Calls visit(id, const NodeRef&) for every node, in no defined order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [id, record] : records_) visit(id, ref(record));
  }
  // Calls relocate(id) for every node and moves its payload to the location returned.
  template <class Relocate>
  void relocate_payloads(Relocate&& relocate) {
    for (auto& [id, record] : records_) {
      const PayloadLocation at = relocate(id);
      record.payload_offset = at.offset;
      record.payload_len = at.length;
    }
  }
  // What a row reads of each held node of `ids`: its slug and payload place and the `_key`
  // slug_key() gives (none: not held), from one lookup of its record. Every record, then every
  // slug, is asked for before any is read; placed(i, at) is called with each held node's payload
  // place once all the records are read, before any slug is. `out` has the size of `ids`.
  struct SlugRead {
    NodeSlug node;
    std::optional<std::string_view> key;
  };
  void read_slugs(std::span<const NodeId> ids, std::span<std::optional<SlugRead>> out,
                  absl::FunctionRef<void(std::size_t, PayloadLocation)> placed) const;

  // ---- Collections -------------------------------------------------------------------------
  // The members of the collection with this hash, each once, in the order of their latest put (a
  // restored list may repeat one); none before its first member. An emptied list stays.
  const IdSequence* members(std::uint64_t collection_hash) const;
  // Whether every held node lies in the collection with this hash (none: there is no such
  // collection), known from the count of its records.
  bool holds_only(std::uint64_t collection_hash) const;
  // Whether every held node lies in a collection with a name.
  bool all_in_named_collections() const;
  // The name recorded for the hash; a removal drops it with the collection's last member.
  std::optional<std::string_view> collection_name(std::uint64_t collection_hash) const;
  // The names of the collections some node is in, each once, the empty name left out; no order.
  std::vector<std::string_view> held_collection_names() const;

  // ---- Changes -----------------------------------------------------------------------------
  // A put: the node leaves the member list of `previous_collection` (the collection it had when it
  // was known before, in memory or in the files; empty for none) and joins the end of its new
  // collection's list, unless it was known and that list holds it already. The record is replaced;
  // a held slug stays. `key_from_slug`: the payload's `_key` is what slug_key reads; none: as the
  // held record knew it (a payload whose `_key` the put left alone). Returns the new record.
  NodeRef put(NodeId id, std::string_view slug, std::optional<std::string_view> collection,
              std::unique_ptr<SpatialMeta> spatial_meta, PayloadLocation at,
              std::optional<std::string_view> previous_collection, std::optional<bool> key_from_slug);
  // What an edit of some payload members reads of a held node, without its slug, and the record
  // itself for move_payload: valid while no node is added or removed (re-puts of held nodes leave
  // every record where it is).
  struct PayloadPlace {
    PayloadLocation at;
    std::uint32_t collection = 0;  // an interned collection id; 0: none
    bool spatial = false;          // a spatial meta sits beside the record
    Record* record = nullptr;
  };
  std::optional<PayloadPlace> payload_place(NodeId id);
  // The id of a collection name interned so far; none when no node has named it.
  std::optional<std::uint32_t> collection_id(std::string_view collection) const;
  // A re-put of a held node (`place` read since no node was added or removed) whose payload
  // changed only in members that leave its collection, slug key and spatial meta as they were: the
  // record takes the payload at `at`, and the node moves to the end of its collection's member list
  // as put() moves it.
  void move_payload(NodeId id, const PayloadPlace& place, PayloadLocation at);
  // Requests the record and the member-list entry move_payload writes and reads for the node.
  void prefetch_move(NodeId id, const PayloadPlace& place) const;

  // Restore and file loads: the record is set as given, replacing one held under the id, and the id
  // is appended to its collection's list as it is.
  void load(NodeId id, const NodeData& node);
  // One node of a load_many; its texts may view memory the caller keeps until the call returns.
  struct LoadedNode {
    NodeId id = 0;
    std::string_view slug;
    std::string_view collection;  // empty: none
    const SpatialMeta* spatial_meta = nullptr;
    PayloadLocation at;
  };
  // As load() of each node in order, the member lists appended once at the end: a list the load
  // starts is built whole instead of regrowing its index as it lengthens. The nodes are read one at
  // a time, so that a caller need not hold them all: node_at(i) gives the i-th of `count` (its texts
  // valid until the call returns, its meta until node_at is called again), id_at(i) its id alone.
  void load_many(std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                 absl::FunctionRef<LoadedNode(std::size_t)> node_at);
  void load_many(std::span<const LoadedNode> nodes) {
    load_many(
        nodes.size(), [&](std::size_t i) { return nodes[i].id; }, [&](std::size_t i) { return nodes[i]; });
  }
  // The collection's member list made `order` (a list that takes a transaction's changes back).
  void set_members(std::uint64_t collection_hash, std::span<const NodeId> order);
  // Takes the node's record out; its collection membership stays (see leave_collection).
  std::optional<NodeData> take(NodeId id);
  // Takes the id out of the collection's member list; the name goes when the list empties.
  void leave_collection(NodeId id, std::string_view collection);
  void reserve(std::size_t count) { reserve_whole(records_, count); }
  // Drops every node, list and name.
  void clear();
  // Gives spare room back to the allocator.
  void trim();

  NodeModelMemory memory() const;

 private:
  struct Record {
    std::uint64_t payload_offset = 0;
    std::uint64_t slug_offset = 0;  // in slugs_: its length as LEB128, then its bytes
    std::uint32_t payload_len = 0;
    std::uint32_t collection : 30 = 0;            // index into collections_ + 1; 0: none
    std::uint32_t spatial : 1 = 0;                // a meta follows the slug
    mutable std::uint32_t key_from_slug : 1 = 0;  // the payload's `_key` is the slug's plain key
  };
  struct Collection {
    std::string name;
    std::uint64_t nodes = 0;               // records naming it
    mutable std::uint64_t slug_keyed = 0;  // of those, the ones slug_keyed() holds for
    std::uint64_t hash = 0;                // of the name: its member list's key
  };

  NodeRef ref(const Record& record) const;
  std::string_view slug_of(const Record& record) const;
  // Appends the slug, and the meta when given, to the slug space; returns where they start. `slug`
  // may view the slug space.
  std::uint64_t store_slug(std::string_view slug, const SpatialMeta* meta);
  // The meta stored after the record's slug; none without one.
  SpatialMetaRef spatial_of(const Record& record) const;
  // Whether the record holds exactly `meta` (none: no meta).
  bool holds_meta(const Record& record, const SpatialMeta* meta) const;
  // load() but for the member list: returns the hash of the list the node joins, none without a
  // collection.
  std::optional<std::uint64_t> load_record(NodeId id, std::string_view slug, std::string_view collection,
                                           const SpatialMeta* meta, PayloadLocation at);
  // Below this many nodes, a load into an empty model places them as they come.
  static constexpr std::size_t kLoadInSlotOrder = 4096;
  // load_many of `nodes` into an empty model, the records placed in the order of the table's slots:
  // one sweep over its memory instead of a cache and page miss per node. join(list hash, id) is
  // called per node with a collection, in load order.
  template <class Join>
  void load_in_slot_order(std::size_t count, absl::FunctionRef<NodeId(std::size_t)> id_at,
                          absl::FunctionRef<LoadedNode(std::size_t)> node_at, Join&& join);
  // Interns the collection's name and makes room for a new member list of it, changing nothing a
  // reader sees: a failed growth of an Abseil table would wreck it.
  void make_room_for_members(std::string_view collection);
  std::uint32_t intern(std::string_view collection);
  // Whether the record's `_key` is its slug's key and its slug begins with its collection's name
  // and '/': two such records of one collection differ in `_key`.
  bool slug_keyed(const Record& record) const;
  // Adds `step` (1 or -1) to the slug-keyed count of the record's collection when it is so.
  void count_slug_keyed(const Record& record, int step);
  // Marks whether a meta follows the record's slug, keeping the count of such records.
  void set_spatial(Record& record, bool spatial);
  // Points the record at `collection` (none: no collection), keeping the per-collection counts.
  void set_collection(Record& record, std::optional<std::string_view> collection);

  absl::flat_hash_map<NodeId, Record> records_;
  std::size_t spatial_records_ = 0;        // records with a meta beside their slug
  std::unique_ptr<PayloadBackend> slugs_;  // every slug back to back, each with its meta
  std::string slug_scratch_;               // of store_slug
  std::vector<Collection> collections_;    // interned names; never dropped, so ids stay valid
  absl::flat_hash_map<std::string, std::uint32_t> collection_ids_;
  std::uint32_t last_interned_ = 0;
  absl::flat_hash_map<std::uint64_t, IdSequence> members_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> names_;  // collection hash -> collection id
};

}  // namespace varnoke
