// An UPDATE's edit of the same top-level members, to the same values, in many held nodes whose
// payloads are coded: each payload is edited in its coded form, so no text is decoded, spliced or
// scanned. What follows is what storing the spliced text would do for such a node: the record
// takes the new payload and the node moves to the end of its collection's member list, the number
// and text columns forget only the edited members, and each ordered index of the collection re-keys
// the node (an index of an unedited member moves it to the end of its key's list).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_sequence.h"
#include "common/json_value.h"
#include "common/node_id.h"
#include "common/raw_scan.h"
#include "core/coded_text.h"
#include "core/index_set.h"
#include "core/node_model.h"
#include "schema/scalar_key.h"

namespace varnoke {

class BtreeIndex;
class Database;

class CodedMemberEdit {
 public:
  // The edit of `names` to `values` (compact JSON texts, borrowed for the edit's life) in nodes of
  // `collection`; none when the payloads are not kept coded (a store on files, or topology files
  // beside the node records), when the database's upkeep needs the new texts (a log is open, a
  // BM25, GIN or search index reads an edited member, trigram signatures follow every string leaf,
  // a value could hold a geometry: an object or an array), or when no node names the collection.
  // Under a transaction journal each edit notes the payload it replaces. While the edit runs, nodes
  // are re-stored (by apply or from their texts) but none is added or removed.
  static std::optional<CodedMemberEdit> prepare(Database& db, std::string_view collection,
                                                std::span<const std::string_view> names,
                                                std::span<const std::string_view> values);

  // The records of `ids`, read in one pass ahead of their edits (many lookups in flight at once);
  // none for a node not held in memory. An edit changes only its own node's record, and ids are
  // each edited once.
  std::vector<std::optional<NodeModel::PayloadPlace>> places(Database& db, std::span<const NodeId> ids) const;
  // Asks for the payload bytes, the record and the member-list entry apply() reads for the node.
  void prefetch(const Database& db, NodeId id, const std::optional<NodeModel::PayloadPlace>& place) const;

  // Edits the node, whose record `place` is; false, with nothing changed, when it must be stored
  // from its text instead (not held in memory, of another collection, with a spatial meta, its
  // payload not coded, or a member the coded edit cannot reach).
  bool apply(Database& db, NodeId id, const std::optional<NodeModel::PayloadPlace>& place);
  // A node was stored from its text: its ordered indexes may have gained or lost keys.
  void text_stored();

 private:
  // An ordered index of the collection and, when the edit assigns its member, the value assigned;
  // and the list of the key a node last moved within (nodes often come in key order), kept while
  // the index gains or loses no key.
  struct Keyed {
    BtreeIndex* index = nullptr;
    CollectionField index_key;
    std::string_view field;
    std::optional<json::Value> assigned;
    ScalarKey last_key;
    IdSequence* last_list = nullptr;
  };

  CodedMemberEdit(std::span<const std::string_view> names, std::span<const std::string_view> values,
                  std::uint32_t collection)
      : names_(names), values_(values), collection_(collection) {}
  // The stored values of the indexed members into old_values_; false when the coded payload does
  // not give them.
  bool read_indexed(const Database& db, std::string_view coded);
  // Whether no indexed member is assigned and each index's last key list holds the node.
  bool held_in_last_lists(NodeId id) const;
  void rekey(Database& db, NodeId id);
  // Moves the node to the end of its unchanged key's list; false when that list does not hold it.
  static bool move_within_key(Keyed& keyed, ScalarKeyView key, NodeId id);

  std::span<const std::string_view> names_;
  std::span<const std::string_view> values_;
  std::uint32_t collection_;
  std::vector<Keyed> keyed_;
  std::vector<std::string_view> keyed_fields_;
  std::vector<json::Value> old_values_;  // per keyed index, the member's value before the edit
  TextCodec::MemberLookup member_lookup_;
  std::string member_text_;
  std::vector<std::optional<FieldSpan>> member_spans_;
};

}  // namespace varnoke
