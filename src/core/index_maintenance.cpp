#include "core/index_maintenance.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "core/coded_text.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/index_build.h"
#include "core/index_probes.h"
#include "core/index_set.h"
#include "core/payload_store.h"
#include "core/put_document.h"
#include "schema/btree.h"
#include "storage/gin_store.h"
#include "text/analyze.h"
#include "text/bm25.h"

namespace varnoke {

namespace {

// The parsed member `field` of an object text, or null when it has none, read without parsing the
// rest; none when the walk cannot vouch for the text.
std::optional<json::Value> member_value(std::string_view text, std::string_view field) {
  const std::string_view names[] = {field};
  std::optional<FieldSpan> spans[1];
  if (!json_member_spans(text, names, spans)) return std::nullopt;
  if (!spans[0]) return json::Value();
  try {
    return json::parse(text.substr(spans[0]->begin, spans[0]->end - spans[0]->begin));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// The stored payload's member `field`: read alone from JSON text, else from the parsed payload
// (none when unreadable, which keys as an empty object).
class StoredMembers {
 public:
  StoredMembers(const Database& db, std::uint64_t offset, std::uint32_t length)
      : db_(db), offset_(offset), length_(length) {
    std::optional<std::string_view> stored = db.payload_store().bytes(offset, length, scratch_);
    if (stored) stored = db.payload_store().expand(*stored, expanded_);
    if (stored && payload_kind(*stored) == PayloadKind::Json) text_ = stored;
  }

  std::optional<ScalarKeyView> key(std::string_view field) {
    if (text_) {
      member_ = member_value(*text_, field);
      if (member_) return scalar_key_view_of(*member_);
    }
    if (!whole_) {
      whole_ = db_.payload_store().read_json_value(offset_, length_);
      if (!whole_) whole_ = json::Value(json::Object());
    }
    return node_scalar_key(*whole_, field);
  }

 private:
  const Database& db_;
  std::uint64_t offset_;
  std::uint32_t length_;
  std::string scratch_;
  std::string expanded_;
  std::optional<std::string_view> text_;
  std::optional<json::Value> member_;
  std::optional<json::Value> whole_;
};

// The written document's key for `field`; `member` holds the value the key views.
std::optional<ScalarKeyView> written_key(const PutDocument& doc, std::string_view field,
                                         std::optional<json::Value>& member) {
  member = member_value(doc.text(), field);
  if (member) return scalar_key_view_of(*member);
  return node_scalar_key(doc.value(), field);
}

// The written document's member `field` that written_key keyed (null when it has none).
const json::Value* written_member(const PutDocument& doc, std::string_view field,
                                  const std::optional<json::Value>& member) {
  return member ? &*member : doc.value().get(field);
}

// Takes `id` out of every ordered index of `collection`, under the key its stored payload gives.
void unindex_payload(Database& db, NodeId id, std::string_view collection, std::uint64_t offset, std::uint32_t length) {
  const std::uint64_t h = seahash(collection);
  std::optional<StoredMembers> payload;
  DatabaseParts::indexes(db).for_each_btree([&](const CollectionField& key, BtreeIndex& index) {
    if (key.first != h) return;
    if (!payload) payload.emplace(db, offset, length);
    if (const auto k = payload->key(key.second)) btree_index_remove_id(index, *k, id);
  });
}

bool names_member(std::span<const std::string_view> names, std::string_view member) {
  return std::find(names.begin(), names.end(), member) != names.end();
}

// A node whose text changed only in some members stays in the same collection: an index of another
// member holds it under the same key and only moves it to the end of that key's list, without the
// previous payload being read; an index of an edited member re-keys it as any put does.
void rekey_edited_node(Database& db, NodeId id, PutDocument& doc, std::string_view collection,
                       const PreviousVersion& previous) {
  const std::uint64_t h = seahash(collection);
  std::optional<StoredMembers> payload;
  DatabaseParts::indexes(db).for_each_btree([&](const CollectionField& key, BtreeIndex& index) {
    if (key.first != h) return;
    std::optional<json::Value> member;
    const auto k = written_key(doc, key.second, member);
    if (k && !names_member(previous.edited_members, key.second) && btree_index_move_to_end(index, *k, id)) return;
    if (!payload) payload.emplace(db, previous.payload_offset, previous.payload_len);
    if (const auto old = payload->key(key.second)) btree_index_remove_id(index, *old, id);
    if (!k) return;
    note_number_keyed(db, key, *k, written_member(doc, key.second, member));
    btree_index_add_id(index, *k, id);
  });
}

const std::string* field_text(const json::Value* payload, std::string_view field) {
  if (payload == nullptr) return nullptr;
  const json::Value* value = payload->get(field);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// GIN keys of the old text leave the node's row, those of the new text join it.
void gin_text_changed(Database& db, NodeId id, const json::Value* before, const json::Value* after) {
  DatabaseParts::indexes(db).for_each_gin([&](const std::string& field, GinStore& store) {
    const std::string* old_text = field_text(before, field);
    const std::string* new_text = field_text(after, field);
    if (old_text != nullptr) store.remove_keys(id, trigram_keys(*old_text));
    if (new_text != nullptr) store.add_keys(id, trigram_keys(*new_text));
  });
}

// The node's string leaves leave the signature sets of their paths, the new ones join theirs.
void signatures_changed(Database& db, NodeId id, const json::Value* before, const json::Value* after) {
  if (!db.indexes().has_trigram_signatures()) return;
  PathTexts leaves;
  if (before != nullptr) collect_text_leaves_by_path(*before, "", leaves, id);
  for (const auto& [path, texts] : leaves) {
    TrigramSignatureSet* set = DatabaseParts::indexes(db).trigram_signatures(path);
    if (set == nullptr) continue;
    if (set->signatures.erase(id) == 0) continue;
    set->texts.erase(id);
    // The node counted once for each of its leaves here that had a trigram.
    for (const auto& [leaf_id, text] : texts) {
      if (trigrams(text).empty()) continue;
      assert(set->count > 0 && "the node's leaves were counted when they came");
      if (set->count > 0) --set->count;
    }
  }
  leaves.clear();
  if (after != nullptr) collect_text_leaves_by_path(*after, "", leaves, id);
  for (const auto& [path, texts] : leaves) {
    TrigramSignatureSet& set = DatabaseParts::indexes(db).ensure_trigram_signatures(path);
    for (const auto& [leaf_id, text] : texts) add_signature_leaf(set, leaf_id, text);
  }
}

std::optional<json::Value> stored_payload(const Database& db, std::uint64_t offset, std::uint32_t length) {
  return db.payload_store().read_json_value(offset, length);
}

// The stored version's top-level member `name` (null when it has none): its value alone from a
// coded or JSON payload, else from the parsed payload; none when the payload does not read.
std::optional<json::Value> stored_member(const Database& db, const PreviousVersion& previous, std::string_view name) {
  std::string scratch;
  std::optional<std::string_view> stored =
      db.payload_store().bytes(previous.payload_offset, previous.payload_len, scratch);
  if (!stored) return std::nullopt;
  const TextCodec* codec = payload_kind(*stored) == PayloadKind::Coded ? db.payload_store().text_codec() : nullptr;
  if (codec != nullptr) {
    const std::string_view names[] = {name};
    std::optional<FieldSpan> spans[1];
    TextCodec::MemberLookup lookup;
    std::string values;
    if (codec->member_values(*stored, names, lookup, values, spans)) {
      if (!spans[0]) return json::Value();
      return json::parse_or_none(std::string_view(values).substr(spans[0]->begin, spans[0]->end - spans[0]->begin));
    }
  } else {
    std::string expanded;
    const std::optional<std::string_view> text = db.payload_store().expand(*stored, expanded);
    if (text && payload_kind(*text) == PayloadKind::Json) {
      if (std::optional<json::Value> member = member_value(*text, name)) return member;
    }
  }
  std::optional<json::Value> whole = stored_payload(db, previous.payload_offset, previous.payload_len);
  if (!whole) return std::nullopt;
  const json::Value* member = whole->get(name);
  return member != nullptr ? *member : json::Value();
}

// Whether a leaf path of the member `name` ("name", "name.x", "name[i]") could also be a path of
// another member: only a name holding a '.' or a '[' can meet another's.
bool path_may_alias(std::string_view name) { return name.find_first_of(".[") != std::string_view::npos; }

// The edited members' string leaves leave their signature sets and the new ones join, when each
// member is a string or no text on both sides (its one path is its name, no other member's); false,
// with nothing changed, when a side is an object or an array (or does not read), whose leaves only
// the whole document places.
bool edited_signatures_changed(Database& db, NodeId id, const PutDocument& doc, const PreviousVersion& previous) {
  struct Leaf {
    std::string_view name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  std::vector<Leaf> leaves;
  leaves.reserve(previous.edited_members.size());
  for (const std::string_view name : previous.edited_members) {
    if (path_may_alias(name) || name.empty()) return false;
    std::optional<json::Value> after = member_value(doc.text(), name);
    if (!after || after->is_object() || after->is_array()) return false;
    std::optional<json::Value> before = stored_member(db, previous, name);
    if (!before || before->is_object() || before->is_array()) return false;
    Leaf leaf{name, std::nullopt, std::nullopt};
    if (before->is_string()) leaf.before = before->as_string();
    if (after->is_string()) leaf.after = after->as_string();
    leaves.push_back(std::move(leaf));
  }
  IndexSet& indexes = DatabaseParts::indexes(db);
  for (const Leaf& leaf : leaves) {
    if (leaf.before == leaf.after) continue;
    if (leaf.before) {
      TrigramSignatureSet* set = indexes.trigram_signatures(leaf.name);
      if (set != nullptr && set->signatures.erase(id) != 0) {
        set->texts.erase(id);
        if (!trigrams(*leaf.before).empty()) {
          assert(set->count > 0 && "the node's leaf was counted when it came");
          if (set->count > 0) --set->count;
        }
      }
    }
    if (leaf.after) add_signature_leaf(indexes.ensure_trigram_signatures(leaf.name), id, *leaf.after);
  }
  return true;
}

// The node's text of the index's field into a BM25 index (out of it where the text has none),
// unless the index is rebuilt when the batch ends.
void put_bm25_text(const Database& db, Bm25Index& index, NodeId id, PutDocument& doc) {
  if (db.indexes().bm25_deferred(index.field())) return;
  FieldTextReader reader(index.field());
  if (const std::optional<std::string_view> text = reader.read(doc.text())) {
    index.put_document(id, *text);
  } else {
    index.remove_document(id);
  }
}

// The upkeep of a node whose text changed only in the top-level members `previous` names: an index
// of a member left alone holds what it held, so only the edited members' entries are redone.
void text_indexes_members_edited(Database& db, NodeId id, PutDocument& doc, const PreviousVersion& previous) {
  const std::span<const std::string_view> edited = previous.edited_members;
  for (Bm25Index* index : DatabaseParts::indexes(db).bm25().indexes()) {
    if (!names_member(edited, index->field())) continue;
    put_bm25_text(db, *index, id, doc);
  }
  DatabaseParts::indexes(db).for_each_gin([&](const std::string& field, GinStore& store) {
    if (!names_member(edited, field)) return;
    FieldTextReader old_reader(field);
    if (const std::optional<std::string_view> old_text =
            old_reader.read_stored(db.payload_store(), previous.payload_offset, previous.payload_len))
      store.remove_keys(id, trigram_keys(*old_text));
    FieldTextReader new_reader(field);
    if (const std::optional<std::string_view> new_text = new_reader.read(doc.text()))
      store.add_keys(id, trigram_keys(*new_text));
  });
  if (!db.indexes().has_trigram_signatures() || edited_signatures_changed(db, id, doc, previous)) return;
  const std::optional<json::Value> before = stored_payload(db, previous.payload_offset, previous.payload_len);
  signatures_changed(db, id, before ? &*before : nullptr, &doc.value());
}

}  // namespace

void text_indexes_node_written(Database& db, NodeId id, PutDocument& doc, const PreviousVersion* previous) {
  if (!db.indexes().has_text_indexes()) return;
  if (previous != nullptr && previous->members_edited_only()) {
    text_indexes_members_edited(db, id, doc, *previous);
    return;
  }
  for (Bm25Index* index : DatabaseParts::indexes(db).bm25().indexes()) {
    put_bm25_text(db, *index, id, doc);
  }
  if (db.indexes().gin_count() == 0 && !db.indexes().has_trigram_signatures()) return;
  const json::Value& after = doc.value();
  std::optional<json::Value> before;
  if (previous != nullptr) before = stored_payload(db, previous->payload_offset, previous->payload_len);
  gin_text_changed(db, id, before ? &*before : nullptr, &after);
  signatures_changed(db, id, before ? &*before : nullptr, &after);
}

void text_indexes_node_removed(Database& db, NodeId id, const NodeData& removed) {
  if (!db.indexes().has_text_indexes()) return;
  for (Bm25Index* index : DatabaseParts::indexes(db).bm25().indexes()) index->remove_document(id);
  if (db.indexes().gin_count() == 0 && !db.indexes().has_trigram_signatures()) return;
  const std::optional<json::Value> before = stored_payload(db, removed.payload_offset, removed.payload_len);
  gin_text_changed(db, id, before ? &*before : nullptr, nullptr);
  signatures_changed(db, id, before ? &*before : nullptr, nullptr);
}

void btree_node_written(Database& db, NodeId id, PutDocument& doc, const NodeRef& node,
                        const PreviousVersion* previous) {
  if (!db.indexes().has_btrees()) return;
  if (previous != nullptr && previous->members_edited_only() && !node.collection.empty() &&
      node.collection == previous->collection) {
    rekey_edited_node(db, id, doc, node.collection, *previous);
    return;
  }
  if (previous != nullptr) {
    unindex_payload(db, id, previous->collection, previous->payload_offset, previous->payload_len);
  }
  // An empty record collection is either none or the name "": only the payload tells which.
  std::string_view collection = node.collection;
  std::optional<std::string> named;
  if (collection.empty()) {
    named = doc.collection();
    if (!named) return;
    collection = *named;
  }
  const std::uint64_t h = seahash(collection);
  DatabaseParts::indexes(db).for_each_btree([&](const CollectionField& key, BtreeIndex& index) {
    if (key.first != h) return;
    std::optional<json::Value> member;
    const auto k = written_key(doc, key.second, member);
    if (!k) return;
    note_number_keyed(db, key, *k, written_member(doc, key.second, member));
    if (previous != nullptr) {
      btree_index_add_id(index, *k, id);
    } else {
      btree_index_append_id(index, *k, id);
    }
  });
}

void btree_node_removed(Database& db, NodeId id, const NodeData& removed) {
  if (!db.indexes().has_btrees()) return;
  unindex_payload(db, id, removed.collection, removed.payload_offset, removed.payload_len);
}

void note_number_keyed(Database& db, const CollectionField& index, ScalarKeyView key, const json::Value* member) {
  if (key.kind != ScalarKind::Number) return;
  IndexSet& indexes = DatabaseParts::indexes(db);
  NumberSpellings* record = indexes.number_spellings(index);
  if (record == nullptr) return;
  const ExactNumber number =
      member != nullptr && member->is_number() ? ExactNumber::of(*member) : ExactNumber::floating(key.num);
  const auto key_held = [&] {
    const std::optional<OrderedIndexRef> ref = ordered_index(db, index.first, index.second);
    return ref && !ordered_index_lookup(*ref, key).ids().empty();
  };
  if (!record->note(number, key_held)) indexes.forget_number_spellings(index);
}

void rebuild_pending_indexes(Database& db) {
  PendingIndexWork work = DatabaseParts::indexes(db).take_pending();
  // A rebuild installs its structure only once whole, so one that fails (out of memory) leaves its
  // index as it was; that rebuild and those not reached stay pending for the next scope's end.
  auto rebuild_each = [](absl::flat_hash_set<std::string>& names, auto rebuild) {
    while (!names.empty()) {
      rebuild(*names.begin());
      names.erase(names.begin());
    }
  };
  try {
    rebuild_each(work.bm25, [&](const std::string& field) { rebuild_bm25_index(db, field); });
  } catch (...) {
    DatabaseParts::indexes(db).put_back_pending(std::move(work));
    throw;
  }
}

}  // namespace varnoke
