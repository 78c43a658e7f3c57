#include "core/member_edit.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/index_maintenance.h"
#include "schema/btree.h"
#include "schema/table_schema.h"
#include "storage/gin_store.h"
#include "text/bm25.h"

namespace varnoke {

namespace {

bool names_any(std::span<const std::string_view> names, std::string_view field) {
  return std::find(names.begin(), names.end(), field) != names.end();
}

// Whether a full-text, GIN or search index could read one of the edited members: their upkeep then
// needs the texts. Trigram signatures follow every string leaf, so any edit may move them.
bool text_index_reads(const Database& db, std::string_view collection, std::span<const std::string_view> names) {
  const IndexSet& indexes = db.indexes();
  if (indexes.has_trigram_signatures()) return true;
  for (const Bm25Index* index : indexes.bm25().indexes()) {
    if (names_any(names, index->field())) return true;
  }
  bool gin = false;
  indexes.for_each_gin([&](const std::string& field, const GinStore&) { gin = gin || names_any(names, field); });
  if (gin) return true;
  const TableSchema* schema = indexes.schema(collection);
  if (schema == nullptr || schema->indexes.search.empty()) return false;
  const std::vector<std::string>& fields = schema->indexes.search.back();
  return std::any_of(fields.begin(), fields.end(), [&](const std::string& field) { return names_any(names, field); });
}

// A geometry is an object member with coordinates: only an object or array value can bring one.
bool may_hold_geometry(std::string_view value) { return !value.empty() && (value[0] == '{' || value[0] == '['); }

// A short integer (the usual key) read without the parser, as exactly as the parser reads it; none
// for any other text (-0, a leading zero, a fraction or exponent, more digits), which the parser reads.
std::optional<json::Value> short_integer(std::string_view text) {
  constexpr std::size_t kMaxDigits = 15;  // exact in a double, as the key holds it
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > kMaxDigits || (digits[0] == '0' && (digits.size() > 1 || negative)))
    return std::nullopt;
  std::int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return json::Value(negative ? -n : n);
}

std::optional<json::Value> member_value(std::string_view text) {
  if (std::optional<json::Value> value = short_integer(text)) return value;
  return json::parse_or_none(text);
}

}  // namespace

std::optional<CodedMemberEdit> CodedMemberEdit::prepare(Database& db, std::string_view collection,
                                                        std::span<const std::string_view> names,
                                                        std::span<const std::string_view> values) {
  if (!db.payload_store().codes_texts() || db.topology().files() || collection.empty() ||
      names.size() != values.size() || db.log().active() || text_index_reads(db, collection, names) ||
      std::any_of(values.begin(), values.end(), may_hold_geometry))
    return std::nullopt;
  const std::optional<std::uint32_t> collection_id = db.nodes().collection_id(collection);
  if (!collection_id) return std::nullopt;
  CodedMemberEdit edit(names, values, *collection_id);
  const std::uint64_t hash = seahash(collection);
  // An edited coded payload's written size is not known without decoding it.
  DatabaseParts::collection_sizes(db).forget(hash);
  bool parsed = true;
  DatabaseParts::indexes(db).for_each_btree([&](const CollectionField& key, BtreeIndex& index) {
    if (key.first != hash) return;
    Keyed keyed;
    keyed.index = &index;
    keyed.field = key.second;
    keyed.index_key = key;
    // The last assignment of a name is the one the payload holds.
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] != key.second) continue;
      keyed.assigned = json::parse_or_none(values[k]);
      parsed = parsed && keyed.assigned.has_value();
    }
    edit.keyed_.push_back(std::move(keyed));
  });
  if (!parsed) return std::nullopt;
  for (const Keyed& keyed : edit.keyed_) edit.keyed_fields_.push_back(keyed.field);
  edit.old_values_.resize(edit.keyed_.size());
  edit.member_spans_.resize(edit.keyed_.size());
  return edit;
}

std::vector<std::optional<NodeModel::PayloadPlace>> CodedMemberEdit::places(Database& db,
                                                                            std::span<const NodeId> ids) const {
  constexpr std::size_t kAhead = 8;  // records are requested this many ids ahead
  std::vector<std::optional<NodeModel::PayloadPlace>> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) db.nodes().prefetch(ids[i + kAhead]);
    out.push_back(DatabaseParts::nodes(db).payload_place(ids[i]));
  }
  return out;
}

void CodedMemberEdit::prefetch(const Database& db, NodeId id,
                               const std::optional<NodeModel::PayloadPlace>& place) const {
  if (!place) return;
  db.payload_store().prefetch(place->at.offset, place->at.length);
  db.nodes().prefetch_move(id, *place);
}

bool CodedMemberEdit::apply(Database& db, NodeId id, const std::optional<NodeModel::PayloadPlace>& place) {
  if (!place || place->spatial || place->collection != collection_) return false;
  const bool keys_known = held_in_last_lists(id);
  if (!keys_known) {
    const std::optional<std::string_view> coded = db.payload_store().resident(place->at.offset, place->at.length);
    if (!coded || !read_indexed(db, *coded)) return false;
  }
  const std::optional<PayloadLocation> at =
      DatabaseParts::payload_store(db).append_coded_edit(place->at.offset, place->at.length, names_, values_);
  if (!at) return false;
  // A COMMIT that fails reads the node's text back from where it lay (the store only grows).
  if (db.journaling()) {
    const NodeView node = db.node_data(id);
    DatabaseParts::note_node_change(db, id, node->slug, place->at, node->collection);
  }
  DatabaseParts::nodes(db).move_payload(id, *place, *at);
  DatabaseParts::number_columns(db).forget_members(id, names_);
  DatabaseParts::text_columns(db).forget_members(id, names_);
  if (keys_known) {
    for (Keyed& keyed : keyed_) btree_index_move_within(*keyed.index, *keyed.last_list, id);
  } else {
    rekey(db, id);
  }
  return true;
}

// An index lists a node under one key only, so a node the last key's list holds has that key; when
// the edit leaves the member alone, it keeps it, and its payload need not be read.
bool CodedMemberEdit::held_in_last_lists(NodeId id) const {
  return std::all_of(keyed_.begin(), keyed_.end(), [&](const Keyed& keyed) {
    return !keyed.assigned && keyed.last_list != nullptr && keyed.last_list->contains(id);
  });
}

bool CodedMemberEdit::read_indexed(const Database& db, std::string_view coded) {
  const TextCodec* codec = db.payload_store().text_codec();
  if (codec == nullptr || !codec->member_values(coded, keyed_fields_, member_lookup_, member_text_, member_spans_))
    return false;
  for (std::size_t k = 0; k < keyed_.size(); ++k) {
    const std::optional<FieldSpan>& span = member_spans_[k];
    if (!span) {
      old_values_[k] = json::Value();  // a missing member keys as null
      continue;
    }
    std::optional<json::Value> value =
        member_value(std::string_view(member_text_).substr(span->begin, span->end - span->begin));
    if (!value) return false;
    old_values_[k] = std::move(*value);
  }
  return true;
}

// As a put of the spliced text re-keys the node: a member that keeps its key (unedited, or given
// an equal value) moves the node to the end of that key's list; another leaves its old key for the
// new.
void CodedMemberEdit::rekey(Database& db, NodeId id) {
  for (std::size_t k = 0; k < keyed_.size(); ++k) {
    Keyed& keyed = keyed_[k];
    const std::optional<ScalarKeyView> old_key = scalar_key_view_of(old_values_[k]);
    const std::optional<ScalarKeyView> new_key = keyed.assigned ? scalar_key_view_of(*keyed.assigned) : old_key;
    // Equal keys are one entry of the index: the node only moves to the end of its list.
    const bool same_key = new_key && old_key && compare_scalar_keys(*new_key, *old_key) == 0;
    if (keyed.assigned && new_key) note_number_keyed(db, keyed.index_key, *new_key, &*keyed.assigned);
    if (same_key && move_within_key(keyed, *new_key, id)) continue;
    keyed.last_list = nullptr;  // the index may gain or lose a key
    if (old_key) btree_index_remove_id(*keyed.index, *old_key, id);
    if (new_key) btree_index_add_id(*keyed.index, *new_key, id);
  }
}

bool CodedMemberEdit::move_within_key(Keyed& keyed, ScalarKeyView key, NodeId id) {
  if (keyed.last_list == nullptr || compare_scalar_keys(keyed.last_key.view(), key) != 0) {
    keyed.last_list = btree_index_list(*keyed.index, key);
    if (keyed.last_list == nullptr) return false;
    keyed.last_key = ScalarKey::from_view(key);
  }
  return btree_index_move_within(*keyed.index, *keyed.last_list, id);
}

void CodedMemberEdit::text_stored() {
  for (Keyed& keyed : keyed_) keyed.last_list = nullptr;
}

}  // namespace varnoke
