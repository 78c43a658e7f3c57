// The edges a database keeps in memory: one adjacency list per node in each direction (insertion
// order, the same triple may stand several times; a long list finds a neighbour's entries without a
// scan, so that a removal beside a high-degree node costs O(1)), the edge type names, and the edges' metadata —
// boolean and numeric members in flat f64 columns per (edge type, member name), everything else as
// one stored JSON value per edge in the EdgeMetaStore. A metadata index (`MetaRef` 0 and above) is
// both the edge's index in the EdgeMetaStore and its row in every column of its type.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "common/node_id.h"
#include "common/slot_list.h"
#include "storage/edge_meta_file.h"

namespace varnoke {

namespace json {
class Value;
class Object;
}  // namespace json

// -1: no metadata; 0 and above: an index of the edge store's metadata; high bit set: entry
// (ref & 0x7FFFFFFF) of the topology file edgemeta.bin.
using MetaRef = std::int32_t;
inline constexpr MetaRef kNoMeta = -1;

struct AdjEntry {
  NodeId neighbour;       // the target in an outgoing list, the source in an incoming list
  std::uint64_t type_id;  // SeaHash of the edge type name
  MetaRef meta;
};

struct NeighbourOf {
  NodeId operator()(const AdjEntry& entry) const { return entry.neighbour; }
};
// One node's entries in one direction, found by neighbour.
using AdjList = SlotList<AdjEntry, NeighbourOf>;
// Adjacency entries in order, stepping over the holes of an AdjList.
using AdjRange = SlotRange<AdjEntry>;

// One boolean or numeric member of one edge type, by metadata index; NaN: no value in this row.
struct EdgeColumn {
  std::string name;
  std::vector<double> values;
  bool is_bool = false;  // fixed by the first value; true reads back as 1.0, false as 0.0
};

// One edge of a batch linked without metadata.
struct NewEdge {
  NodeId source;
  NodeId target;
  std::uint64_t type_id;
  std::string_view type_name;
};

// A list of adjacency entries borrowed from the edge store (valid until it changes) or built for
// the caller.
class EdgeListView {
 public:
  EdgeListView() = default;
  explicit EdgeListView(AdjRange borrowed) : borrowed_(borrowed), state_(State::Borrowed) {}
  explicit EdgeListView(std::vector<AdjEntry> owned) : owned_(std::move(owned)), state_(State::Owned) {}

  explicit operator bool() const { return state_ != State::None; }
  AdjRange entries() const { return state_ == State::Owned ? AdjRange(owned_) : borrowed_; }

 private:
  enum class State : std::uint8_t { None, Borrowed, Owned };
  std::vector<AdjEntry> owned_;
  AdjRange borrowed_;
  State state_ = State::None;
};

class EdgeStore {
 public:
  using AdjacencyMap = absl::flat_hash_map<NodeId, AdjList>;
  // Metadata indexes of the chosen edges (see remove_edges).
  using MetaSet = absl::flat_hash_set<MetaRef>;

  // An empty store over an empty in-memory EdgeMetaStore.
  EdgeStore();
  // An empty store over `meta` (the file form of a directory database).
  explicit EdgeStore(EdgeMetaStore meta);
  ~EdgeStore();
  EdgeStore(EdgeStore&&) noexcept;
  EdgeStore& operator=(EdgeStore&&) noexcept;

  // ---- Writes ------------------------------------------------------------------------------
  // Appends the edge without metadata to both lists and records the type's name.
  void insert_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name);
  // As insert_edge for each edge in order; each touched list is looked up and grown once. All or
  // nothing: a batch that runs out of memory part way takes back the entries it appended.
  void insert_edges(std::span<const NewEdge> edges);
  // Appends the edge with `meta` (any JSON value). A metadata object whose `_key` is a text that an
  // edge of the same source and type was linked with replaces that edge's metadata instead of
  // adding an edge. Booleans and numbers go to the type's columns unless the column holds the other
  // kind or the number would not read back unchanged; every other member is kept as the stored value.
  // A load (`KeyedLink::Append`) adds every stored edge as it is: two edges of a source and type
  // may hold one `_key` (an update can give an edge a key another holds), and the first keeps it.
  // Returns whether an edge was added (false: a keyed edge's metadata was replaced).
  enum class KeyedLink : std::uint8_t { Replace, Append };
  bool insert_edge_with_meta(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name,
                             json::Value meta, KeyedLink keyed = KeyedLink::Replace);
  // Parses `meta_json` (throws JsonError before anything changes), then as above.
  void insert_edge_with_meta(std::string_view source_slug, std::string_view target_slug, std::string_view type_name,
                             std::string_view meta_json);
  // Removes every edge source -[type]-> target from both lists, or only those whose MetaRef is in
  // `only`, and forgets the `_key`s of the removed edges. Stored metadata stays (unreferenced).
  // Returns the number of edges removed.
  std::size_t remove_edges(NodeId source, NodeId target, std::uint64_t type_id, const MetaSet* only = nullptr);
  // Removes every edge into or out of `id` (a self-loop once) and the node's own lists.
  void remove_node_edges(NodeId id);
  // Asks for the memory remove_node_edges(id) reads, one link of the chain per step, each step once
  // the previous one's memory has come (the caller does other work between them).
  enum class RemovalStep : std::uint8_t { OwnLists, OwnEntries, NeighbourIndexes, NeighbourEntries };
  void prefetch_removal(NodeId id, RemovalStep step) const;
  // A new metadata index holding `meta` (split into columns as a link does) that no adjacency
  // entry names: paged mode's replacement for the metadata of a file edge.
  MetaRef add_meta(std::uint64_t type_id, std::string_view type_name, json::Object meta);
  // Assigns the members of `sets` to the edge of metadata index `index` (of type `type_id`): each
  // member replaces what the edge showed under its name, in its column or in its stored value.
  void assign(std::uint64_t type_id, MetaRef index, const json::Object& sets);
  // Makes an assigned `_key` the identity of the edge of `index`, as a load of its stored metadata
  // would: its old key goes, and a text that no edge of the source and type holds names this edge.
  // The `_key` identity of a keyed edge: source, type and the key's text.
  struct EdgeKey {
    NodeId source;
    std::uint64_t type_id;
    std::string text;
    bool operator==(const EdgeKey&) const = default;
    template <class H>
    friend H AbslHashValue(H h, const EdgeKey& key) {
      return H::combine(std::move(h), key.source, key.type_id, key.text);
    }
  };
  // prepare_rekey makes the copies and the room the change needs, so that rekey with it allocates
  // nothing: an assignment prepares it first, and a failure then leaves both as they were.
  struct KeyChange {
    std::optional<EdgeKey> identity;  // none: the key is no text, the edge is left without one
    std::optional<EdgeKey> reverse;
  };
  KeyChange prepare_rekey(NodeId source, std::uint64_t type_id, const json::Value& key);
  void rekey(MetaRef index, KeyChange change);

  // ---- Savepoint -----------------------------------------------------------------------------
  // From begin_savepoint() on, each change notes what it replaces before it makes it (a node's list
  // in either direction as it stood, an edge's metadata row, a `_key` identity, a type name, a
  // column, the loose-end count), so that end_savepoint(true) puts the store back as it was; with
  // false the notes are dropped. Metadata stored since stays, unreferenced. The notes grow with the
  // lists and rows changed, not with the store; a list that only gains appends notes where it ended,
  // not its entries.
  void begin_savepoint();
  void end_savepoint(bool take_back);

  // ---- Loads -------------------------------------------------------------------------------
  // A load places its edges list by list rather than edge by edge. Its metadata goes first, edge
  // by edge in load order: load_meta stores an edge's as insert_edge_with_meta with
  // KeyedLink::Append does and returns the index its entries name.
  MetaRef load_meta(NodeId source, std::uint64_t type_id, std::string_view type_name, json::Value meta);
  // Each node's whole list in one direction, its entries in their final order in room carved from
  // the direction's block.
  struct LoadedList {
    NodeId id;
    std::span<AdjEntry> room;
  };
  using ListBlock = SlotBlock<AdjEntry>;
  // Records the name of a type the load's edges have.
  void load_type_name(std::uint64_t type_id, std::string_view type_name) { set_type_name(type_id, type_name); }
  // Take the lists of one direction of a store that holds none in it, whose edges' type names the
  // caller recorded, each borrowing its room from `block` (see SlotRoom); the two directions may
  // load side by side. False when the store held lists in that direction (left as they were) or an
  // id stands twice in the lists given (that direction then holds no lists): the caller then drops
  // what the other direction took and places its edges one by one with load_edge.
  bool load_outgoing_lists(ListBlock& block, std::span<const LoadedList> lists) {
    return load_lists(out_, block, lists);
  }
  bool load_incoming_lists(ListBlock& block, std::span<const LoadedList> lists) {
    return load_lists(in_, block, lists);
  }
  // Drops the lists of both directions after a load whose other direction failed.
  void drop_loaded_lists() {
    out_.clear();
    in_.clear();
  }
  // One edge of a load, its metadata stored by load_meta (or kNoMeta).
  void load_edge(NodeId source, NodeId target, std::uint64_t type_id, std::string_view type_name, MetaRef meta);

  // ---- Reads -------------------------------------------------------------------------------
  const AdjList* outgoing(NodeId id) const;
  const AdjList* incoming(NodeId id) const;
  const AdjacencyMap& outgoing_lists() const { return out_; }
  const AdjacencyMap& incoming_lists() const { return in_; }
  std::optional<std::string_view> type_name(std::uint64_t type_id) const;
  bool has_type_names() const { return !type_names_.empty(); }
  // The type every stored edge has when edges of only one type were ever stored (a type's name
  // stays after its last edge goes); none otherwise.
  std::optional<std::uint64_t> sole_type() const {
    if (type_names_.size() != 1) return std::nullopt;
    return type_names_.begin()->first;
  }
  // Every stored edge once (the sum of the outgoing lists).
  std::uint64_t edge_count() const;
  // One member of an edge's metadata: its column value, else the stored object's member.
  std::optional<json::Value> numeric_column_value(std::uint64_t type_id, MetaRef ref, std::string_view name) const;
  // Whether a live edge of `source` and `type_id` was linked with `key` as its `_key`.
  bool has_key(NodeId source, std::uint64_t type_id, std::string_view key) const {
    return keyed_edges_.contains(EdgeKey{source, type_id, std::string(key)});
  }
  // The stored value of a metadata index (columns not merged); none for a negative index.
  std::optional<json::Value> meta_value(MetaRef ref) const;
  // The edge's whole metadata: the stored object merged with its columns; a stored value that is
  // not an object (and not null) as it is; none when there is nothing.
  std::optional<json::Value> meta_object(const AdjEntry& entry) const;

  // ---- Loose ends --------------------------------------------------------------------------
  // The ends of stored edges at ids that are no live node (an edge counts once per such end): links
  // may name nodes never stored. The store cannot tell a live node, so the database keeps the count
  // with it: it adds the loose ends of each new edge and drops those of removed edges, and reports
  // each node that comes to life. While the count is zero every edge joins two live nodes, and walks
  // look none of the nodes they reach up.
  std::uint64_t loose_ends() const { return loose_ends_; }
  void add_loose_ends(std::uint64_t count) { loose_ends_ += count; }
  void drop_loose_ends(std::uint64_t count) {
    assert(count <= loose_ends_ && "only counted ends are dropped");
    loose_ends_ -= count;
  }
  // `id` became a live node: the ends of its edges are loose no longer.
  void settle_ends(NodeId id);
  // The entries of `id`'s lists in both directions whose neighbour is another id that `counted`
  // accepts.
  std::uint64_t neighbour_ends(NodeId id, absl::FunctionRef<bool(NodeId)> counted) const;
  // Counts the loose ends afresh, after a load that stored edges and nodes without the count.
  void recount_loose_ends(absl::FunctionRef<bool(NodeId)> live);
  // The same after load_outgoing_lists and load_incoming_lists filled a store that held no lists,
  // where only the lists given (of those loads) can belong to an id that is no live node.
  void recount_loose_ends(std::span<const LoadedList> outgoing, std::span<const LoadedList> incoming,
                          absl::FunctionRef<bool(NodeId)> live);

  EdgeMetaStore& meta_store() { return meta_; }
  const EdgeMetaStore& meta_store() const { return meta_; }

 private:
  struct SplitMeta;

  void set_type_name(std::uint64_t type_id, std::string_view type_name);
  static bool load_lists(AdjacencyMap& lists, ListBlock& block, std::span<const LoadedList> loaded);
  // The metadata of a new edge of `source` and `type_id`: stores it and calls `place` with its index
  // where the edge's entries belong; none when a keyed link replaced the metadata of the edge that
  // holds its `_key` instead (KeyedLink::Replace).
  std::optional<MetaRef> store_meta(NodeId source, std::uint64_t type_id, json::Value meta, KeyedLink keyed,
                                    absl::FunctionRef<void(MetaRef)> place);
  void append_entries(NodeId source, NodeId target, std::uint64_t type_id, MetaRef meta);
  // A new metadata index holding `stored`; throws Error when the 31-bit index space is used up.
  MetaRef append_meta(const json::Value& stored);
  SplitMeta split_columns(std::uint64_t type_id, json::Object members) const;
  // Stores row `index` of the columns `split` names, after make_room_for_columns made them.
  void set_columns(std::uint64_t type_id, MetaRef index, const SplitMeta& split);
  // Adds the columns `split` needs and sizes them to hold row `index`, values unset, so that
  // set_columns then allocates nothing.
  void make_room_for_columns(std::uint64_t type_id, MetaRef index, const SplitMeta& split);
  EdgeColumn* find_column(std::uint64_t type_id, std::string_view name);
  const EdgeColumn* find_column(std::uint64_t type_id, std::string_view name) const;
  void clear_row(std::uint64_t type_id, MetaRef index);
  void forget_key(MetaRef index);
  // Savepoint notes, each made only while one is open: the list of `id` in `lists` as it stands
  // (keep_list_end, before an append: only where it ends), the row of metadata index `index`, a key
  // added to or about to leave the keyed maps, a new column.
  struct Savepoint;
  void keep_list(AdjacencyMap& lists, NodeId id);
  void keep_list_end(AdjacencyMap& lists, NodeId id);
  void keep_row(std::uint64_t type_id, MetaRef index);
  void keep_key(MetaRef index, const EdgeKey& key, bool added);
  void take_back_savepoint(Savepoint& savepoint);

  EdgeMetaStore meta_;
  AdjacencyMap out_;
  AdjacencyMap in_;
  absl::flat_hash_map<std::uint64_t, std::string> type_names_;
  absl::flat_hash_map<std::uint64_t, std::vector<EdgeColumn>> columns_;  // by type id
  absl::flat_hash_map<EdgeKey, MetaRef> keyed_edges_;
  absl::flat_hash_map<MetaRef, EdgeKey> key_of_meta_;  // the reverse of keyed_edges_
  std::uint64_t loose_ends_ = 0;
  std::unique_ptr<Savepoint> savepoint_;
};

// One column row as JSON: none for a missing row, NaN or infinity; a boolean for a boolean column;
// an integer for a whole number of magnitude below 2^53; a float otherwise.
std::optional<json::Value> column_value_to_json(const EdgeColumn& column, MetaRef index);

}  // namespace varnoke
