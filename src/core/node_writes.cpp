// Storing nodes: the put entry point with its system fields and log append, the apply function
// that stores a text as it is (live after the append, and at replay), and the put_many batch.
#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_scan.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/index_build.h"
#include "core/put_ahead.h"
#include "core/put_document.h"
#include "core/write_scope.h"
#include "geo/geometry.h"
#include "storage/topology.h"
#include "storage/wal_entry.h"
#include "text/bm25.h"
#include "text/bm25_set.h"

namespace varnoke {

namespace {

constexpr std::string_view kNotAnObject = "payload must be a JSON object";

void check_stored_size(std::size_t size) {
  if (size > UINT32_MAX) {
    throw Error("payload too large: " + std::to_string(size) + " bytes (at most 4294967295)");
  }
}

// The slug's key (the text after its first '/', the whole slug without one) when it is printable
// ASCII without quotes or backslashes, so that its JSON string is the key between quotes.
std::optional<std::string_view> plain_slug_key(std::string_view slug) {
  const std::string_view key = NodeModel::key_of_slug(slug);
  return json::lex::is_plain_text(key) ? std::optional<std::string_view>(key) : std::nullopt;
}

// Whether the stored text's last member, closing it, is `"_key":"<key>"` (a plain slug key). The
// stamp appends such a member when the document brings no `_key`, so this finds most nodes without
// reading members; the member found is the last `_key` of the object, which is the one that counts.
bool ends_with_slug_key(std::string_view key, std::string_view stored_text) {
  constexpr std::string_view kName = "\"_key\":\"";
  const std::size_t tail = kName.size() + key.size() + 2;  // the name, the key, its closing quote, '}'
  if (stored_text.size() < tail + 1) return false;
  const std::string_view end = stored_text.substr(stored_text.size() - tail);
  const char before = stored_text[stored_text.size() - tail - 1];
  // A '{' or ',' before the name's opening quote makes that quote open a key, not close a string.
  return (before == ',' || before == '{') && end.starts_with(kName) && end.substr(kName.size(), key.size()) == key &&
         end.ends_with("\"}");
}

// Whether the node's `_key` is its slug's plain key: appended so by the stamp, or the document's own
// last `_key` is that key as a plain string.
bool keyed_by_slug(std::string_view slug, std::string_view stored_text, const PutDocument& doc) {
  const std::optional<std::string_view> key = plain_slug_key(slug);
  if (!key) return false;
  if (ends_with_slug_key(*key, stored_text)) return true;
  const std::optional<std::string_view> own = doc.last_member_text("_key");
  return own && NodeModel::is_slug_key_text(slug, *own);
}

// Takes `piece` off the end of `text`; false when `text` does not end with it.
bool strip_suffix(std::string_view& text, std::string_view piece) {
  if (!text.ends_with(piece)) return false;
  text.remove_suffix(piece.size());
  return true;
}

// Whether the stored text's last member, closing it (or followed only by the `_key` the stamp
// appends after it), is `"_id":"<slug>"` with a slug of printable ASCII without quotes or
// backslashes: the stamp writes it so when the document brings no `_id`. The member found is then
// the last `_id` of the object, which is the one that counts.
bool ends_with_slug_id(std::string_view slug, std::string_view stored_text) {
  if (!json::lex::is_plain_text(slug)) return false;
  std::string_view rest = stored_text;
  if (!strip_suffix(rest, "}")) return false;
  std::string_view keyed = rest;
  if (strip_suffix(keyed, "\"") && strip_suffix(keyed, NodeModel::key_of_slug(slug)) &&
      strip_suffix(keyed, ",\"_key\":\"")) {
    rest = keyed;
  }
  if (!strip_suffix(rest, "\"") || !strip_suffix(rest, slug) || !strip_suffix(rest, "\"_id\":\"")) return false;
  // A '{' or ',' before the name's opening quote makes that quote open a key, not close a string.
  return !rest.empty() && (rest.back() == ',' || rest.back() == '{');
}

// Whether the stored text's `_id` is the slug: seen at its end as the stamp writes it, or read (a
// document that brings its own, as an INSERT's does).
bool holds_slug_id(std::string_view slug, std::string_view stored_text) {
  if (ends_with_slug_id(slug, stored_text)) return true;
  const std::optional<json::Value> id = json_field_value(stored_text, "_id");
  return id && id->is_string() && id->as_string() == slug;
}

// Whether the stored text's `_key` is the key a lookup under `name` finds the node by: known from
// the slug when the node was put with its slug's key, or read.
bool holds_key_under(std::string_view name, std::string_view slug, std::string_view stored_text, bool key_from_slug) {
  const std::optional<std::string_view> key = NodeModel::key_under(name, slug);
  if (!key) return false;
  // The slug's key is the key under `name` when the slug is cut right after the name.
  if (key_from_slug && NodeModel::slug_cut(name) == std::string_view::npos) return true;
  const std::optional<json::Value> own = json_field_value(stored_text, "_key");
  return own && own->is_string() && own->as_string() == *key;
}

// Appends a put of `stored` to the log; `stored` is lent to the log entry and handed back.
void log_put(Database& db, std::string_view slug, std::string& stored) {
  WalEntry entry(wal::Put{std::string(slug), std::move(stored)});
  db.wal_append(entry);
  stored = std::move(std::get<wal::Put>(entry.value).payload);
}

// A batch at least as large as the database it joins rebuilds its BM25 indexes once at the end,
// reading the stored payloads back in one prefetched pass: cheaper than keeping the index up to date
// put by put, whose lookups then miss the caches the puts fill. The rebuilt index answers as the
// kept one would. Only an outermost batch defers, so no statement inside the scope sees the index
// before the rebuild.
void defer_bm25_for_batch(Database& db, std::size_t batch, bool outermost) {
  if (!outermost || batch < db.node_count()) return;
  for (const Bm25Index* index : db.indexes().bm25().indexes()) DatabaseParts::indexes(db).defer_bm25(index->field());
}

// About the bytes a batch stores when its nodes are new: each caller's text with the stamp's members
// (two times and the slug twice, as `_id` and `_key`). A coded text takes fewer.
std::size_t stored_bytes_estimate(std::span<const std::array<std::string_view, 2>> pairs) {
  constexpr std::size_t kStampBytes = 96;  // names, quotes, commas and two 64-bit times
  std::size_t bytes = 0;
  for (const auto& [slug, text] : pairs) bytes += text.size() + 2 * slug.size() + kStampBytes;
  return bytes;
}

// Whether `doc` is the held version's text with some top-level members spliced in, as UPDATE
// splices them; `spliced` then lists those members.
bool spliced_from_held(const PayloadStore& payloads, const PreviousVersion& previous, const PutDocument& doc,
                       SplicedMembers& spliced) {
  std::string scratch;
  std::string text;
  std::optional<std::string_view> held;
  try {
    const std::optional<std::string_view> stored =
        payloads.bytes(previous.payload_offset, previous.payload_len, scratch);
    if (!stored) return false;
    switch (payload_kind(*stored)) {
      // Stored text is only compared with the new one, which vouches for every byte a splice keeps.
      case PayloadKind::Json: held = stored; break;
      case PayloadKind::None: return false;
      case PayloadKind::Packed:
        // It reads back as compact JSON, whose spacing a splice keeps: a text spaced otherwise is
        // no splice of it, and the packed bytes need not be decoded.
        if (!doc.compact_members()) return false;
        [[fallthrough]];
      case PayloadKind::Coded: held = payloads.json_text(previous.payload_offset, previous.payload_len, text); break;
    }
  } catch (const IoError&) {
    return false;  // no splice of a version that does not read: the put replaces it whole
  }
  // An UPDATE never sets the members that name the node or its collection: a put that does moves or
  // renames the node.
  return held && doc.spliced_from(*held, spliced) &&
         std::none_of(spliced.names.begin(), spliced.names.end(),
                      [](std::string_view name) { return name == "_collection" || name == "_key" || name == "_id"; });
}

}  // namespace

std::optional<PreviousVersion> Database::checked_previous(NodeId id, std::string_view slug) const {
  NodeView existing = node_data(id);
  if (!existing) return std::nullopt;
  if (existing->slug != slug) {
    throw Error("hash collision: '" + std::string(slug) + "' and existing '" + std::string(existing->slug) +
                "' both hash to " + std::to_string(id) + "; refusing to overwrite (rename one key)");
  }
  PreviousVersion previous;
  previous.collection = existing->collection;
  previous.payload_offset = existing->payload_offset;
  previous.payload_len = existing->payload_len;
  previous.in_memory = existing.borrowed();
  return previous;
}

std::string Database::stamped_text(std::string_view slug, const PutDocument& doc,
                                   const PreviousVersion* previous) const {
  const std::int64_t now = write_time_ms();
  std::string out;
  write_stamped_text(slug, doc, now, doc.has_member("_created_unix") ? now : kept_creation_time(previous, now), out);
  return out;
}

std::int64_t Database::kept_creation_time(const PreviousVersion* previous, std::int64_t now) const {
  if (previous == nullptr) return now;
  std::string scratch;
  if (auto old = payload_store_.json_text(previous->payload_offset, previous->payload_len, scratch)) {
    auto value = json_field_value(*old, "_created_unix");
    if (value && value->is_i64()) return value->as_i64();
  }
  return now;
}

// The document with its system fields, rewritten as compact JSON with its members in key order. A
// re-stored node keeps the creation time of its previous version, over one the document brings.
std::string Database::compact_stamped_text(std::string_view slug, const PutDocument& doc,
                                           const PreviousVersion* previous) const {
  json::Value value = doc.value();
  json::Object& object = value.as_object();
  const std::int64_t now = write_time_ms();
  if (!object.contains("_id")) object.set("_id", json::Value(std::string(slug)));
  if (!object.contains("_key")) object.set("_key", json::Value(std::string(NodeModel::key_of_slug(slug))));
  std::optional<json::Value> created;
  if (previous) {
    std::string scratch;
    if (auto old = payload_store_.json_text(previous->payload_offset, previous->payload_len, scratch)) {
      created = json_field_value(*old, "_created_unix");
    }
  }
  if (created) {
    object.set("_created_unix", std::move(*created));
  } else if (!object.contains("_created_unix")) {
    object.set("_created_unix", json::Value(now));
  }
  object.set("_updated_unix", json::Value(now));
  return json::to_string(value);
}

NodeId Database::put_node(std::string_view slug, std::string_view text, StoredForm form) {
  PutDocument doc(text);
  if (!doc.is_object()) throw Error(std::string(kNotAnObject));
  const NodeId id = seahash(slug);
  const std::optional<PreviousVersion> previous = checked_previous(id, slug);
  const PreviousVersion* prev = previous ? &*previous : nullptr;
  std::optional<std::string> collection = doc.collection();
  std::string stored =
      form == StoredForm::Compact ? compact_stamped_text(slug, doc, prev) : stamped_text(slug, doc, prev);
  return log_and_store(id, slug, stored, doc, std::move(collection), std::nullopt, prev);
}

void Database::check_put(std::string_view slug, std::string_view text, StoredForm form) const {
  check_put(seahash(slug), slug, text, form);
}

bool Database::put_fits_unmeasured(NodeId id, std::string_view slug, std::string_view text, StoredForm form) const {
  // What the stamp adds: the slug as `_id` and `_key` (each character escaped at most six bytes
  // long), two times with the members' names, and, for a node stored again, its creation time, read
  // from the text it had (Compact keeps that value as it stands: a coded text's JSON is at most six
  // times as long, names aside).
  constexpr std::size_t kStampBytes = 128;
  std::size_t kept = 0;
  if (NodeView existing = node_data(id)) {
    if (existing->slug != slug) checked_previous(id, slug);  // refuses the collision
    if (form == StoredForm::Compact) kept = std::size_t{existing->payload_len} * 6;
  }
  const std::size_t bound = text.size() + 12 * slug.size() + kStampBytes + kept;
  return bound <= UINT32_MAX && log_.surely_takes(slug.size() + bound);
}

void Database::check_put(NodeId id, std::string_view slug, std::string_view text, StoredForm form) const {
  if (put_fits_unmeasured(id, slug, text, form)) return;
  PutDocument doc(text);
  if (!doc.is_object()) throw Error(std::string(kNotAnObject));
  const std::optional<PreviousVersion> previous = checked_previous(id, slug);
  const PreviousVersion* prev = previous ? &*previous : nullptr;
  check_stored_put(slug,
                   form == StoredForm::Compact ? compact_stamped_text(slug, doc, prev) : stamped_text(slug, doc, prev));
}

void Database::check_stored_put(std::string_view slug, std::string_view stored_text) const {
  check_stored_size(stored_text.size());
  if (!log_.surely_takes(slug.size() + stored_text.size()))
    log_.check_takes(WalEntry(wal::Put{std::string(slug), std::string(stored_text)}));
}

// The stamp of a new node is the one a node that exists gets too, unless its creation time comes
// from the previous version; a new stamp changes only that member's digits, so the geometry stays.
NodeId Database::put_prepared(std::string_view slug, PreparedPut& put) {
  const std::optional<PreviousVersion> previous = checked_previous(put.id, slug);
  const PreviousVersion* prev = previous ? &*previous : nullptr;
  if (prev != nullptr && !put.doc->has_member("_created_unix")) {
    const std::int64_t now = write_time_ms();
    write_stamped_text(slug, *put.doc, now, kept_creation_time(prev, now), put.stored);
  }
  return log_and_store(put.id, slug, put.stored, *put.doc, std::move(put.collection), std::move(put.meta), prev);
}

// The log holds the text as stored, so replay reproduces it byte for byte. `stored` is lent to the
// log entry and handed back, so a caller that stamps text after text keeps one buffer; with no log
// (memory mode) no entry is made.
NodeId Database::log_and_store(NodeId id, std::string_view slug, std::string& stored, const PutDocument& source,
                               std::optional<std::string> collection, std::optional<std::unique_ptr<SpatialMeta>> meta,
                               const PreviousVersion* previous) {
  check_stored_size(stored.size());
  require_writable("nodes");
  const std::uint64_t log_before = log_.size();
  if (log_.active()) log_put(*this, slug, stored);

  PutDocument stored_doc(stored, PutDocument::kTrusted);
  bool changed = false;
  try {
    if (!meta) meta = spatial_meta_of(stored_doc);
    HeldPut held{id, stored_doc, std::move(collection), std::move(*meta), previous, &source};
    apply_put(slug, stored, &changed, &held);
  } catch (const std::bad_alloc&) {
    // Not stored: a reopen must not read it either. Stored with its indexes part way: the log keeps
    // the put, which a reopen carries out, and the handle takes no further change.
    log_.settle_failed_change(changed, log_before);
    throw;
  }
  after_write();
  return id;
}

NodeId Database::apply_put(std::string_view slug, std::string_view stored_text, bool* changed, HeldPut* held) {
  if (held != nullptr) {
    const bool key_from_slug = keyed_by_slug(slug, stored_text, held->source != nullptr ? *held->source : held->doc);
    return store_node(held->id, slug, stored_text, std::move(held->collection), held->doc, std::move(held->meta),
                      held->previous, key_from_slug, changed);
  }
  const NodeId id = seahash(slug);
  const bool edit_sought = looks_for_member_edits();
  // The held version's slug, and text when an edit is sought, are read below: asked for before the
  // new text is scanned.
  const std::optional<PayloadLocation> at = nodes_.prefetch_slug(id);
  if (at && edit_sought) payload_store_.prefetch(at->offset, at->length);
  PutDocument doc(stored_text);
  if (!doc.is_object()) throw Error(std::string(kNotAnObject));
  check_stored_size(stored_text.size());
  std::optional<PreviousVersion> previous = checked_previous(id, slug);
  // A text spliced from the held one is stored as the edit it is, as the live UPDATE stored it.
  SplicedMembers spliced;
  if (previous && edit_sought && spliced_from_held(payload_store_, *previous, doc, spliced)) {
    previous->members_edited = true;
    previous->edited_members = spliced.names;
    previous->edited_values = spliced.values;
  }
  return store_node(id, slug, stored_text, doc.collection(), doc, spatial_meta_of(doc), previous ? &*previous : nullptr,
                    keyed_by_slug(slug, stored_text, doc), changed);
}

// The edited text is a stored object with JSON values written in, so it is not scanned again, and
// its `_collection` (never assigned) is the one the record holds.
NodeId Database::apply_member_edit(std::string_view slug, std::string_view stored_text,
                                   std::span<const std::string_view> edited, std::span<const std::string_view> values,
                                   bool* changed) {
  PutDocument doc(stored_text, PutDocument::kTrusted);
  check_stored_size(stored_text.size());
  const NodeId id = seahash(slug);
  std::optional<PreviousVersion> previous = checked_previous(id, slug);
  if (!previous) {
    HeldPut held{id, doc, doc.collection(), spatial_meta_of(doc), nullptr};
    return apply_put(slug, stored_text, changed, &held);
  }
  previous->members_edited = true;
  previous->edited_members = edited;
  previous->edited_values = values;
  std::optional<std::string> collection;
  if (previous->collection.empty()) {
    collection = doc.collection();
  } else {
    collection = previous->collection;
  }
  // A geometry is an object member with vertices: a version without one whose edited members take
  // no object or array (and none is the geometry member) has none after the edit either.
  const bool had_geometry = [&] {
    const NodeView held_node = node_data(id);
    return !held_node || held_node->spatial_meta != nullptr;
  }();
  const bool no_geometry = !had_geometry && std::none_of(values.begin(), values.end(), [](std::string_view value) {
    return !value.empty() && (value[0] == '{' || value[0] == '[');
  }) && std::none_of(edited.begin(), edited.end(), [](std::string_view name) { return name == kGeometryMember; });
  HeldPut held{id, doc, std::move(collection), no_geometry ? nullptr : spatial_meta_of(doc), &*previous};
  return apply_put(slug, stored_text, changed, &held);
}

// Applies a checked put. The payload is appended before any map changes, so a failed write
// (an abort) leaves the node as it was.
NodeId Database::store_node(NodeId id, std::string_view slug, std::string_view stored_text,
                            std::optional<std::string> collection, PutDocument& doc, std::unique_ptr<SpatialMeta> meta,
                            const PreviousVersion* previous, bool key_from_slug, bool* changed) {
  if (journal_) {
    std::optional<PayloadLocation> held;
    if (previous != nullptr) held = PayloadLocation{previous->payload_offset, previous->payload_len};
    note_node_change(id, slug, held, previous != nullptr ? std::string_view(previous->collection) : std::string_view());
  }
  // Whether a lookup by slug would miss the node, for the census of its collection when one is
  // held or begins with it; an edit of other members than `_key` and `_id` leaves that as it was.
  // Read before anything changes: a failed allocation here leaves the node as it was.
  const bool edited = previous != nullptr && previous->members_edited_only();
  const bool slug_members_kept =
      edited && std::none_of(previous->edited_members.begin(), previous->edited_members.end(),
                             [](std::string_view member) { return member == "_key" || member == "_id"; });
  const std::string* name = collection && !collection->empty() ? &*collection : nullptr;
  const std::uint64_t collection_hash = name != nullptr ? seahash(*name) : 0;
  std::optional<KeyCensus::Oddness> odd;
  if (name != nullptr && !slug_members_kept &&
      (key_census_.holds(collection_hash) || census_may_begin(collection_hash))) {
    odd = KeyCensus::Oddness{.key = !holds_key_under(*name, slug, stored_text, key_from_slug),
                             .id = !holds_slug_id(slug, stored_text)};
  }
  const PayloadLocation at =
      edited ? payload_store_.append_edited(previous->payload_offset, previous->payload_len, stored_text,
                                            previous->edited_members, previous->edited_values)
             : payload_store_.append(stored_text);
  if (edited) {
    number_columns_.forget_members(id, previous->edited_members);
    text_columns_.forget_members(id, previous->edited_members);
  } else {
    number_columns_.forget(id);
    text_columns_.forget(id);
  }

  std::optional<std::string_view> previous_collection;
  if (previous != nullptr) previous_collection = previous->collection;
  // An edit that leaves `_key` alone leaves what the record knows of it.
  const NodeRef node = nodes_.put(id, slug, collection, std::move(meta), at, previous_collection,
                                  slug_members_kept ? std::nullopt : std::optional<bool>(key_from_slug));
  keep_collection_state(id, name, collection_hash, odd, previous, stored_text.size());
  if (changed != nullptr) *changed = true;
  if (previous == nullptr) edge_store_.settle_ends(id);
  index_node_written(id, doc, node, previous);
  return id;
}

bool Database::census_may_begin(std::uint64_t collection_hash) const {
  const IdSequence* members = nodes_.members(collection_hash);
  return topology_.files() == nullptr && (members == nullptr || members->size() <= 1);
}

void Database::payload_left(std::uint64_t collection_hash, std::uint32_t length) {
  // Where nothing is coded a payload's written size is its length; a coded one would be decoded.
  if (payload_store_.text_codec() == nullptr) {
    collection_sizes_.subtract(collection_hash, length);
  } else {
    collection_sizes_.forget(collection_hash);
  }
}

void Database::keep_collection_state(NodeId id, const std::string* name, std::uint64_t collection_hash,
                                     std::optional<KeyCensus::Oddness> odd, const PreviousVersion* previous,
                                     std::uint64_t written) {
  if (previous != nullptr && !previous->collection.empty()) {
    const std::uint64_t before = seahash(previous->collection);
    if (before != collection_hash) key_census_.note_gone(before, id);
    payload_left(before, previous->payload_len);
  }
  if (name == nullptr) return;
  const IdSequence* members = nodes_.members(collection_hash);
  std::size_t bound = members != nullptr ? members->size() : 0;
  if (topology_.files() != nullptr) bound += topology_.files()->collection_row_count(collection_hash).value_or(0);
  const bool begins = topology_.files() == nullptr && bound == 1;
  try {
    if (begins && !collection_sizes_.holds(collection_hash)) collection_sizes_.record(collection_hash, 0);
    collection_sizes_.add(collection_hash, written);
    if (odd) {
      if (begins && !key_census_.holds(collection_hash)) key_census_.record(collection_hash, KeyCensus::Lists());
      key_census_.note_put(collection_hash, id, *odd, bound);
    }
  } catch (const std::bad_alloc&) {
    // The node is stored: what cannot take it is dropped, and a pass takes it again.
    key_census_.forget(collection_hash);
    collection_sizes_.forget(collection_hash);
  }
}

namespace {

// Reads `text` as a put does: throws its JsonError, or Error when it is a JSON value but no object.
void check_object_text(std::string_view text) {
  const PutDocument doc(text);
  if (!doc.is_object()) throw Error(std::string(kNotAnObject));
}

}  // namespace

// The pairs' texts are read and their slugs hashed in contiguous shares, on the CPUs the caller may
// use for a large batch; so are the put's checks of each pair that read no stored payload
// (put_fits_unmeasured), unless topology files serve nodes (their lookups keep state of their own).
// The rest of the checks follow in order on the caller's thread.
void Database::check_pairs(std::span<const std::array<std::string_view, 2>> pairs) const {
  constexpr std::size_t kPairsPerShare = 4096;
  const std::size_t shares = std::max<std::size_t>(1, std::min(caller_cpu_count(), pairs.size() / kPairsPerShare));
  const bool look_up = topology_.files() == nullptr;
  std::vector<NodeId> ids(pairs.size());
  std::vector<char> checked(pairs.size(), 0);
  std::vector<std::size_t> first(shares, pairs.size());  // each share's first refused pair
  auto read_share = [&](std::size_t share) {
    const std::size_t begin = pairs.size() * share / shares;
    const std::size_t end = pairs.size() * (share + 1) / shares;
    for (std::size_t i = begin; i < end; ++i) ids[i] = seahash(pairs[i][0]);
    constexpr std::size_t kAhead = 8;  // a lookup's record is asked for this many pairs ahead
    for (std::size_t i = begin; i < end; ++i) {
      if (look_up && i + kAhead < end) nodes_.prefetch(ids[i + kAhead]);
      const auto& [slug, text] = pairs[i];
      try {
        check_object_text(text);
        if (look_up) checked[i] = put_fits_unmeasured(ids[i], slug, text, StoredForm::AsGiven);
      } catch (const Error&) {
        first[share] = i;
        return;
      }
    }
  };
  if (shares == 1) {
    read_share(0);
  } else {
    for (const std::exception_ptr& failure : run_on_threads(shares, read_share)) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  const std::size_t refused = *std::min_element(first.begin(), first.end());
  for (std::size_t i = 0; i < pairs.size() && i <= refused; ++i) {
    if (checked[i]) continue;
    const auto& [slug, text] = pairs[i];
    try {
      if (i == refused) check_object_text(text);
      check_put(ids[i], slug, text, StoredForm::AsGiven);
    } catch (const Error&) {
      rethrow_with_prefix("pair " + std::to_string(i) + " (" + quoted_for_message(slug) + "): ");
    }
  }
}

void Database::prefetch_put(const std::array<std::string_view, 2>& pair) const {
  const auto& [slug, text] = pair;
  __builtin_prefetch(slug.data());
  __builtin_prefetch(text.data());
  if (text.size() > 64) __builtin_prefetch(text.data() + 64);
  nodes_.prefetch_put(seahash(slug));
}

// An abort leaves through the scope, unsynced.
std::size_t Database::put_many(std::span<const std::array<std::string_view, 2>> pairs) {
  require_writable("nodes");
  check_pairs(pairs);
  WriteScope scope(*this, {.defer_index = true, .batch_time = true, .after_write = true});
  defer_bm25_for_batch(*this, pairs.size(), scope.outermost());
  // The payload space grows once for the batch rather than in steps, each of which leaves the pages
  // about its old end small and moves the mapping.
  payload_store_.make_room(stored_bytes_estimate(pairs));
  auto put_in_turn = [&] {
    // A put's first reads are cache misses: the caller's texts, the node's record and its place
    // in the member list; asking for them a few puts ahead overlaps them with the puts between.
    constexpr std::size_t kAhead = 4;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i + kAhead < pairs.size()) prefetch_put(pairs[i + kAhead]);
      put_node(pairs[i][0], pairs[i][1]);
    }
  };
  auto put_ahead = [&] {
    return put_pairs_ahead(*this, pairs, write_time_ms(), [&](std::size_t i, PreparedPut& put) {
      if (put.ready) {
        put_prepared(pairs[i][0], put);
      } else {
        put_node(pairs[i][0], pairs[i][1]);
      }
    });
  };
  // A BM25 count beside the puts has the other CPUs; else a large batch is prepared on a second one.
  if (!put_batch_beside_bm25_count(*this, pairs, put_in_turn) && (!put_ahead_pays(pairs.size()) || !put_ahead())) {
    put_in_turn();
  }
  scope.close();
  return pairs.size();
}

}  // namespace varnoke
