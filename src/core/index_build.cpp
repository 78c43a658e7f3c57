/*
 * Builds the btree, trigram, bm25 and per-path signature indexes from node payloads. Each rebuild
 * fills a fresh index on the side and hands it over through DatabaseParts once it is complete; all
 * but the signatures then stamp a build version into the schemas that declare the field. The gin
 * and bm25 rebuilds need one text member per node and get it through FieldTextReader, first for
 * nodes in memory, then for those found only in the topology files. The btree and signature
 * rebuilds parse whole payloads instead. A large first batch can have its bm25 index counted from
 * the incoming JSON while the batch is being put.
 */
#include "core/index_build.h"

#include <algorithm>
#include <cassert>

#include "absl/strings/string_view.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_scan.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/number_spellings.h"
#include "core/topology_lookups.h"
#include "schema/btree.h"
#include "schema/table_schema.h"
#include "storage/gin_store.h"
#include "text/analyze.h"
#include "text/bm25.h"
#include "text/bm25_build.h"

namespace varnoke {

namespace {

// The declaration list whose builds record versions of `kind`; null for any other kind.
const std::vector<std::string>* versioned_list(const IndexHint& hint, std::string_view kind) {
  if (kind == "btree") return &hint.range;
  if (kind == "bm25") return &hint.bm25;
  if (kind == "gin") return &hint.fulltext;
  return nullptr;
}

void append_leaf(PathTexts& paths, std::string_view path, NodeId id, const std::string& text) {
  // Looks up by view, so a path string is allocated only the first time the path is met.
  auto it = paths.find(absl::string_view(path.data(), path.size()));
  if (it == paths.end()) it = paths.emplace(std::string(path), std::vector<std::pair<NodeId, std::string>>()).first;
  it->second.emplace_back(id, text);
}

TrigramSignatureSet signature_set(const std::string& path, const std::vector<std::pair<NodeId, std::string>>& leaves) {
  TrigramSignatureSet set;
  set.path = path;
  for (const auto& [id, text] : leaves) add_signature_leaf(set, id, text);
  return set;
}

// The payload of every node held in memory.
std::vector<std::pair<NodeId, PayloadLocation>> payload_places(const Database& db) {
  // A plain vector lets callers split the nodes into index ranges for several threads and look
  // ahead for prefetching, which a walk of the node table does not offer.
  std::vector<std::pair<NodeId, PayloadLocation>> places;
  places.reserve(db.nodes().size());
  db.nodes().for_each_location([&](NodeId id, PayloadLocation at) { places.emplace_back(id, at); });
  return places;
}

// Visits the `field` text of places [first, last), each payload asked for a few places before it is
// read. Reads nothing but the payload store, with a reader of its own.
void read_field_texts(const Database& db, std::string_view field,
                      const std::vector<std::pair<NodeId, PayloadLocation>>& places, std::size_t first,
                      std::size_t last, absl::FunctionRef<void(NodeId, std::string_view)> visit) {
  FieldTextReader reader(field);
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = first; i < last; ++i) {
    // Written as a sum because `last - kAhead` would wrap for short ranges. With places 0 to 20,
    // step 0 asks for place 8 and step 11 for place 19; the later steps ask for nothing.
    if (i + kAhead < last)
      db.payload_store().prefetch(places[i + kAhead].second.offset, places[i + kAhead].second.length);
    const auto& [id, at] = places[i];
    // The text is a view that the reader's next read may overwrite, so `visit` has to copy what it
    // wants to keep.
    if (const std::optional<std::string_view> text = reader.read_stored(db.payload_store(), at.offset, at.length))
      visit(id, *text);
  }
}

// Visits the `field` text of every node found only in the topology files.
void read_file_field_texts(const Database& db, std::string_view field,
                           absl::FunctionRef<void(NodeId, std::string_view)> visit) {
  FieldTextReader reader(field);
  for_each_topology_node(db, [&](NodeId id, const NodeData& node) {
    if (const std::optional<std::string_view> text =
            reader.read_stored(db.payload_store(), node.payload_offset, node.payload_len))
      visit(id, *text);
  });
}

}  // namespace

void add_trigram_bit(std::array<std::uint64_t, 2>& signature, std::string_view trigram) {
  // Only 96 of the 128 bits are used: bits 0 to 63 fall in the first word and 64 to 95 in the
  // lower half of the second. Bit 70, for example, is bit 6 of word 1. Signatures compare only
  // with ones made by this same hash and modulus, so changing either means rebuilding them all.
  const std::uint32_t bit = fnv1a_32(trigram) % 96;
  signature[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

bool add_signature_leaf(TrigramSignatureSet& set, NodeId id, const std::string& text) {
  const std::vector<std::string> grams = trigrams(text);
  // A text that yields no trigrams leaves the set untouched, so the node has no signature there
  // and the caller learns it from the false result.
  if (grams.empty()) return false;
  std::array<std::uint64_t, 2> signature{};
  for (const std::string& gram : grams) add_trigram_bit(signature, gram);
  set.signatures[id] = signature;
  set.texts[id] = text;
  // Counts leaves added, not nodes: a second leaf for the same node replaces its signature and
  // text but still raises the count, which is why the assert below allows it to exceed the map
  // size.
  ++set.count;
  assert(set.signatures.size() == set.texts.size() && set.count >= set.signatures.size());
  return true;
}

void rebuild_btree_index(Database& db, std::string_view collection, std::string_view field) {
  const std::uint64_t h = seahash(collection);
  BtreeIndex index;
  NumberSpellings::Builder spellings;
  const IdListView members = db.collection_members_of(h);
  // Members without a payload location, with an unreadable payload or without a scalar key for the
  // field are skipped, so the index holds just the nodes that have a usable value.
  for (NodeId id : members.ids()) {
    const auto at = db.payload_location(id);
    if (!at) continue;
    const auto payload = db.payload_store().read_json_value(at->offset, at->length);
    if (!payload) continue;
    const auto key = node_scalar_key(*payload, field);
    if (!key) continue;
    btree_index_append_id(index, *key, id);
    // The key alone is not enough for numbers: the exact number is taken from the payload again,
    // so that spellings can be recorded beside the index.
    if (key->kind == ScalarKind::Number) spellings.add(ExactNumber::of(*payload->get(field)));
  }
  const CollectionField index_key(h, std::string(field));
  IndexSet& indexes = DatabaseParts::indexes(db);
  indexes.put_btree(index_key, std::make_unique<BtreeIndex>(std::move(index)));
  // The old record goes first because take() may give nothing, and a record from the previous
  // build must not stay next to the new index.
  indexes.forget_number_spellings(index_key);
  if (std::optional<NumberSpellings> record = spellings.take())
    indexes.record_number_spellings(index_key, std::move(*record));
  mark_index_built(db, "btree", field, kBtreeBuildVersion);
}

void drop_btree_index(Database& db, std::string_view collection, std::string_view field) {
  DatabaseParts::indexes(db).erase_btree(seahash(collection), field);
}

void mark_index_built(Database& db, std::string_view kind, std::string_view field, std::uint32_t version) {
  std::string key;
  // Every schema whose list for this kind names the field is stamped. A kind that versioned_list
  // does not know, or a field no schema declares, changes nothing.
  DatabaseParts::indexes(db).for_each_schema([&](const std::string&, TableSchema& schema) {
    const std::vector<std::string>* list = versioned_list(schema.indexes, kind);
    if (list == nullptr || !string_list_contains(field, *list)) return;
    // Built at the first match and reused for the other schemas; kind "btree" and field "age" give
    // "btree:age".
    if (key.empty()) {
      key.reserve(kind.size() + 1 + field.size());
      key.append(kind).append(":").append(field);
    }
    schema.indexes.build_versions[key] = version;
  });
}

// Walks the value depth first and files each string under its path; numbers, booleans and nulls
// are passed over. For {"a":[{"b":"x"}]} the prefix grows from "a" to "a[0]" to "a[0].b", where
// "x" is stored. A document that is itself a string has no path and goes under "<root>".
void collect_text_leaves_by_path(const json::Value& value, std::string_view prefix, PathTexts& paths, NodeId id) {
  switch (value.kind()) {
    case json::Kind::String:
      append_leaf(paths, prefix.empty() ? std::string_view("<root>") : prefix, id, value.as_string());
      return;
    case json::Kind::Array: {
      const json::Array& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::string path(prefix);
        path += '[';
        path += std::to_string(i);
        path += ']';
        collect_text_leaves_by_path(items[i], path, paths, id);
      }
      return;
    }
    case json::Kind::Object:
      for (const json::Member& m : value.as_object()) {
        std::string path(prefix);
        // No dot at the top level, so a first-level member's path is simply its name.
        if (!prefix.empty()) path += '.';
        path += m.name;
        collect_text_leaves_by_path(m.value, path, paths, id);
      }
      return;
    default: return;
  }
}

void rebuild_trigram_signatures(Database& db) {
  // Leaves are first gathered by path over all nodes, because each signature set covers one path
  // across many nodes while a payload yields many paths for one node.
  PathTexts paths;
  db.nodes().for_each([&](NodeId id, const NodeRef& node) {
    const auto payload = db.payload_store().read_json_value(node.payload_offset, node.payload_len);
    if (payload) collect_text_leaves_by_path(*payload, "", paths, id);
  });
  TrigramSignatureMap sets;
  sets.reserve(paths.size());
  for (const auto& [path, leaves] : paths)
    sets.emplace(path, std::make_unique<TrigramSignatureSet>(signature_set(path, leaves)));
  DatabaseParts::indexes(db).set_trigram_signatures(std::move(sets));
}

// Finds the member's span and decodes just that, parsing the whole document only when the span
// scan gives up or the value cannot be decoded alone. The result points into `text` or into
// `value_`, so it lasts no longer than `text` and the reader's next read.
std::optional<std::string_view> FieldTextReader::read(std::string_view text) {
  const std::string_view names[] = {field_};
  std::optional<FieldSpan> spans[1];
  if (!json_member_spans(text, names, spans)) return read_parsed(text);
  // The scan succeeded and found no such member, so a full parse would find nothing either.
  if (!spans[0]) return std::nullopt;
  bool whole = false;
  const std::optional<std::string_view> string =
      value_string(text.substr(spans[0]->begin, spans[0]->end - spans[0]->begin), whole);
  return whole ? read_parsed(text) : string;
}

// Tries the cheapest route first: a coded payload may give up the one member through the codec
// without its JSON text being restored. If there is no codec, the codec declines, or the value
// needs the whole document, the JSON text is fetched and goes through read().
std::optional<std::string_view> FieldTextReader::read_stored(const PayloadStore& store, std::uint64_t offset,
                                                             std::uint32_t length) {
  const std::optional<std::string_view> stored = store.bytes(offset, length, scratch_);
  if (!stored) return std::nullopt;
  const TextCodec* codec = payload_kind(*stored) == PayloadKind::Coded ? store.text_codec() : nullptr;
  const std::string_view names[] = {field_};
  std::optional<FieldSpan> spans[1];
  if (codec != nullptr && codec->member_values(*stored, names, lookup_, values_, spans)) {
    // The codec answered and the member is absent, which is final; only a failed member_values()
    // falls through to the JSON text.
    if (!spans[0]) return std::nullopt;
    bool whole = false;
    const std::optional<std::string_view> string =
        value_string(std::string_view(values_).substr(spans[0]->begin, spans[0]->end - spans[0]->begin), whole);
    if (!whole) return string;
  }
  // `scratch_` is reused here, so `stored` must not be read after this call.
  const std::optional<std::string_view> text = store.json_text(offset, length, scratch_);
  if (!text) return std::nullopt;
  return read(*text);
}

// An empty result has two meanings, told apart by `whole`: left false, the value is not a string
// and the answer is final; set true, the value could not be decoded alone and the caller must turn
// to the document. It is never reset here, so callers pass it in as false.
std::optional<std::string_view> FieldTextReader::value_string(std::string_view value, bool& whole) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  // Without escapes the text between the quotes is already the string, so it is returned as a view
  // with no copy.
  if (const auto inner = json::lex::unescaped_string(value)) return inner;
  // Escapes: the JSON reader decodes the string exactly as it would inside the document.
  try {
    value_ = json::parse(value);
  } catch (const JsonError&) {
    whole = true;
    return std::nullopt;
  }
  if (!value_->is_string()) {
    whole = true;
    return std::nullopt;
  }
  // The view points into `value_`, which keeps the decoded string alive until the next value is
  // parsed.
  return value_->as_string();
}

std::optional<std::string_view> FieldTextReader::read_parsed(std::string_view text) {
  value_ = json::parse_or_none(text);
  if (!value_) return std::nullopt;
  // The member's string belongs to `value_`, so the parsed document is kept in the reader rather
  // than in a local.
  const json::Value* member = value_->get(field_);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

void for_each_field_text(const Database& db, std::string_view field,
                         absl::FunctionRef<void(NodeId, std::string_view)> visit) {
  const std::vector<std::pair<NodeId, PayloadLocation>> places = payload_places(db);
  read_field_texts(db, field, places, 0, places.size(), visit);
  read_file_field_texts(db, field, visit);
}

void rebuild_gin_index(Database& db, std::string_view field) {
  // Filled completely before put_gin, so the index set receives a finished store.
  GinStore store;
  store.field = std::string(field);
  for_each_field_text(db, field, [&](NodeId id, std::string_view text) { store.add_keys(id, trigram_keys(text)); });
  DatabaseParts::indexes(db).put_gin(std::string(field), std::make_unique<GinStore>(std::move(store)));
  mark_index_built(db, "gin", field, kGinBuildVersion);
}

// False means nothing was done and `put_all` has not run, so the caller must put the batch itself.
// True means the batch was handled here, even when the count failed.
bool put_batch_beside_bm25_count(Database& db, std::span<const std::array<std::string_view, 2>> pairs,
                                 absl::FunctionRef<void()> put_all) {
  const std::vector<const Bm25Index*> indexes = db.indexes().bm25().indexes();
  // The index is built from these pairs alone and then installed, so nodes already in the database
  // would be missing from it; hence the demand for an empty one. Small batches and several bm25
  // indexes also take the ordinary way.
  if (indexes.size() != 1 || pairs.size() < Bm25Build::kDocumentsPerThread || db.node_count() != 0) return false;
  const std::string field = indexes.front()->field();
  // The put stamps these into the stored text, so the caller's text does not tell them.
  for (const std::string_view stamped : {"_id", "_key", "_created_unix", "_updated_unix"}) {
    if (field == stamped) return false;
  }
  // At least two processors are needed: `cpus - 1` threads count while one is left for `put_all`.
  const std::size_t cpus = caller_cpu_count();
  if (!db.indexes().bm25_deferred(field) || cpus < 2) return false;

  Bm25Build build{field};
  build.reserve(pairs.size());
  const bool counted = build.add_documents_beside(
      pairs.size(), cpus - 1,
      [&](std::size_t first, std::size_t last, Bm25Build::DocumentVisit visit) {
        // Ranges may be counted at the same time and a reader holds mutable buffers, so each range
        // makes its own. The id is the hash of the pair's first text, and pairs without the
        // field's text are visited too, with an empty optional.
        FieldTextReader reader(field);
        for (std::size_t i = first; i < last; ++i) visit(seahash(pairs[i][0]), reader.read(pairs[i][1]));
      },
      put_all);
  // A count that ran out of memory leaves the index to the rebuild at the batch's end, in the memory
  // the count gave back.
  if (!counted) return true;
  DatabaseParts::indexes(db).bm25().install(std::move(build).finish());
  mark_index_built(db, "bm25", field, kBm25BuildVersion);
  DatabaseParts::indexes(db).forget_bm25(field);
  return true;
}

void rebuild_bm25_index(Database& db, std::string_view field) {
  // The build is fed twice before finish(): first the nodes in memory, split over threads where
  // possible, then the file-only nodes.
  Bm25Build build{std::string(field)};
  build.reserve(db.nodes().size());
  const std::vector<std::pair<NodeId, PayloadLocation>> places = payload_places(db);
  // Payloads held in memory are read in place, so stretches of them may be read at once.
  const std::size_t threads = db.payload_store().backend().all_resident() ? caller_cpu_count() : 1;
  build.add_documents(places.size(), threads, [&](std::size_t first, std::size_t last, Bm25Build::DocumentVisit visit) {
    read_field_texts(db, field, places, first, last, visit);
  });
  // Passed as a single document on one thread because the callback ignores its range and walks all
  // file-only nodes in one go; a larger count could make it visit them more than once.
  build.add_documents(
      1, 1, [&](std::size_t, std::size_t, Bm25Build::DocumentVisit visit) { read_file_field_texts(db, field, visit); });
  DatabaseParts::indexes(db).bm25().install(std::move(build).finish());
  mark_index_built(db, "bm25", field, kBm25BuildVersion);
}

}  // namespace varnoke
