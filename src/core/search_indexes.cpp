/*
 * Keeps one search index per collection in step with the schemas and the node writes, and moves
 * the whole set to and from a search file. An index is held either stored, which is only read, or
 * live, which can be changed; find() serves both, while live() converts a stored one for good. A
 * build reads the members' payloads and installs a fresh live index. Later puts and removals
 * change one document in it, and a put falls back to a build when the index is missing or has
 * other fields.
 */
#include "core/search_indexes.h"

#include <algorithm>
#include <variant>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "core/index_build.h"
#include "core/put_document.h"
#include "schema/table_schema.h"
#include "text/search_file.h"
#include "text/search_index.h"

namespace varnoke {

// The map owns entries through pointers, so its growth does not move an index: a result of find()
// or live() survives installs for other collections. It dangles once its own collection is
// installed again or erased, and a find() result also when live() converts the entry.
struct SearchIndexSet::Entry {
  std::variant<LiveSearchIndex, StoredSearchIndex> index;

  const SearchIndex& read() const {
    // The spelled-out return type gives both alternatives the same result type, as std::visit
    // requires, and returns a reference to the base, not a copy.
    return std::visit([](const auto& i) -> const SearchIndex& { return i; }, index);
  }
};

// Defined here, not in the header, because destroying the map's unique_ptrs needs the complete
// Entry.
SearchIndexSet::SearchIndexSet() = default;
SearchIndexSet::~SearchIndexSet() = default;

const SearchIndex* SearchIndexSet::find(std::string_view collection) const {
  const auto it = indexes_.find(absl::string_view(collection.data(), collection.size()));
  return it == indexes_.end() ? nullptr : &it->second->read();
}

void SearchIndexSet::for_each(const std::function<void(const std::string&, const SearchIndex&)>& visit) const {
  // The callback runs in the middle of a walk of the hash map, so it must not install or erase;
  // match_search_declarations gathers names first for this reason.
  for (const auto& [name, entry] : indexes_) visit(name, entry->read());
}

void SearchIndexSet::install(std::string collection, LiveSearchIndex index) {
  indexes_.insert_or_assign(std::move(collection), std::make_unique<Entry>(Entry{std::move(index)}));
}

void SearchIndexSet::install(std::string collection, StoredSearchIndex index) {
  indexes_.insert_or_assign(std::move(collection), std::make_unique<Entry>(Entry{std::move(index)}));
}

void SearchIndexSet::erase(std::string_view collection) {
  indexes_.erase(absl::string_view(collection.data(), collection.size()));
}

void SearchIndexSet::clear() { indexes_.clear(); }

LiveSearchIndex* SearchIndexSet::live(std::string_view collection) {
  const auto it = indexes_.find(absl::string_view(collection.data(), collection.size()));
  if (it == indexes_.end()) return nullptr;
  auto& index = it->second->index;
  if (const auto* stored = std::get_if<StoredSearchIndex>(&index)) {
    // The conversion reads the stored index that lives inside the variant, so the result is built
    // in a local and assigned only when finished; the assignment destroys the stored form and
    // leaves `stored` dangling.
    LiveSearchIndex converted = stored->to_live();
    converted.refresh_term_map();
    index = std::move(converted);
  }
  // Cannot throw: a stored index was replaced just above, so the variant holds the live form on
  // both paths.
  return &std::get<LiveSearchIndex>(index);
}

std::vector<std::pair<std::string, std::string>> SearchIndexSet::file_entries(
    const std::function<std::vector<NodeId>(std::string_view collection)>& members) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, entry] : indexes_) {
    std::string body;
    // A stored body is copied as it is and `members` is not called for it; a live index is encoded
    // against its collection's current id list.
    if (const auto* stored = std::get_if<StoredSearchIndex>(&entry->index)) {
      body = std::string(stored->body());
    } else {
      body = std::get<LiveSearchIndex>(entry->index).encode_body(members(name));
    }
    out.emplace_back(name, std::move(body));
  }
  // The hash map's order can differ between runs, so sorting is what makes the order of entries
  // depend on the names alone. Names are unique keys, so no ties arise.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Creates the set when there is none, so code that only looks uses find_search_indexes, which
// leaves the database unchanged.
SearchIndexSet& search_indexes(Database& db) {
  if (DatabaseParts::indexes(db).search() == nullptr)
    DatabaseParts::indexes(db).set_search(std::make_unique<SearchIndexSet>());
  return *DatabaseParts::indexes(db).search();
}

const SearchIndexSet* find_search_indexes(const Database& db) { return db.indexes().search(); }

namespace {

// The texts of the payload's top-level string members named by `fields`; empty for anything else.
std::vector<std::string> field_texts(const json::Value& payload, const std::vector<std::string>& fields) {
  // One slot per field, in field order, so positions stay aligned when a member is missing. With
  // fields title and body, the payload {"title":"a","body":5} gives "a" and an empty text.
  std::vector<std::string> texts(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value* member = payload.get(fields[i]);
    if (member != nullptr && member->is_string()) texts[i] = member->as_string();
  }
  return texts;
}

std::vector<NodeId> member_ids(const Database& db, std::string_view collection) {
  const IdListView members = db.collection_members_of(seahash(collection));
  return std::vector<NodeId>(members.ids().begin(), members.ids().end());
}

// The field list the collection's index is built from: its schema's last search list.
const std::vector<std::string>* declared_fields(const Database& db, std::string_view collection) {
  // The result points into the schema, so it is good only until that schema changes. Null means no
  // schema or no search list.
  const TableSchema* schema = db.indexes().schema(collection);
  if (schema == nullptr || schema->indexes.search.empty()) return nullptr;
  return &schema->indexes.search.back();
}

}  // namespace

// The new index stays local until the install at the end, so an exception on the way leaves the
// previous one in place. A member without a payload gets no entry.
void build_search_index(Database& db, std::string_view collection, const std::vector<std::string>& fields) {
  const std::vector<NodeId> members = member_ids(db, collection);
  if (members.empty()) return;
  LiveSearchIndex index(fields);
  for (const NodeId id : members) {
    const std::optional<json::Value> payload = db.node_payload_value(id);
    if (payload) index.put(id, field_texts(*payload, fields));
  }
  // Done once after the last put, not per document, and before the index can be found.
  index.refresh_term_map();
  search_indexes(db).install(std::string(collection), std::move(index));
}

void rebuild_search_indexes(Database& db) {
  // The field lists are copied out first, so no build runs inside the schema walk. Indexes of
  // collections that declare none are left alone here.
  std::vector<std::pair<std::string, std::vector<std::string>>> declared;
  db.indexes().for_each_schema([&](const std::string& collection, const TableSchema& schema) {
    if (!schema.indexes.search.empty()) declared.emplace_back(collection, schema.indexes.search.back());
  });
  for (const auto& [collection, fields] : declared) build_search_index(db, collection, fields);
}

void match_search_declarations(Database& db) {
  std::vector<std::string> undeclared;
  if (const SearchIndexSet* set = find_search_indexes(db)) {
    set->for_each([&](const std::string& collection, const SearchIndex&) {
      if (declared_fields(db, collection) == nullptr) undeclared.push_back(collection);
    });
  }
  // Indexes without a declaration go first; the second walk then looks only at declared
  // collections.
  for (const std::string& collection : undeclared) search_indexes(db).erase(collection);
  std::vector<std::pair<std::string, std::vector<std::string>>> stale;
  db.indexes().for_each_schema([&](const std::string& collection, const TableSchema& schema) {
    if (schema.indexes.search.empty()) return;
    const SearchIndexSet* set = find_search_indexes(db);
    const SearchIndex* held = set ? set->find(collection) : nullptr;
    // The lists are compared in order, so title, body against body, title counts as stale. A
    // declared collection without members lands here too, but its build returns at once.
    if (held == nullptr || held->fields() != schema.indexes.search.back())
      stale.emplace_back(collection, schema.indexes.search.back());
  });
  for (const auto& [collection, fields] : stale) build_search_index(db, collection, fields);
}

void search_node_written(Database& db, NodeId id, PutDocument& doc, const NodeRef& node,
                         const PreviousVersion* previous) {
  // Without a schema no collection can declare a search list, so the put ends before any lookup.
  if (db.write_modes().replaying() || db.indexes().schema_count() == 0) return;
  std::string_view collection = node.collection;
  // A node that changed collection must leave the old index even when the new collection declares
  // none, so this comes before the check of the fields.
  if (previous != nullptr && previous->collection != collection) {
    if (LiveSearchIndex* old = search_indexes(db).live(previous->collection)) old->remove(id);
  }
  const std::vector<std::string>* fields = declared_fields(db, collection);
  if (fields == nullptr) return;
  // An edit of members the index does not read leaves its entry for the node as it was.
  if (previous != nullptr && previous->members_edited_only() && previous->collection == collection &&
      std::none_of(fields->begin(), fields->end(), [&](const std::string& field) {
        return std::find(previous->edited_members.begin(), previous->edited_members.end(), field) !=
               previous->edited_members.end();
      })) {
    // Looked up with find(), not live(), so an edit that does not matter to the index leaves a
    // stored one unconverted. A missing or mismatched index falls through to the build below.
    const SearchIndexSet* set = find_search_indexes(db);
    const SearchIndex* held = set != nullptr ? set->find(collection) : nullptr;
    if (held != nullptr && held->fields() == *fields) return;
  }
  LiveSearchIndex* index = search_indexes(db).live(collection);
  // A first member, or a field list redeclared since the build: build from the members.
  if (index == nullptr || index->fields() != *fields) return build_search_index(db, collection, *fields);
  // The document's JSON is parsed at this point if it was not before; the earlier returns avoid
  // that cost.
  index->put(id, field_texts(doc.value(), *fields));
}

void search_node_removed(Database& db, NodeId id, const NodeData& removed) {
  // Tests for a set directly, so a removal does not create one. Removing the last member leaves an
  // empty index installed.
  if (db.write_modes().replaying() || db.indexes().search() == nullptr) return;
  if (LiveSearchIndex* index = DatabaseParts::indexes(db).search()->live(removed.collection)) index->remove(id);
}

std::optional<std::string> search_file_image(const Database& db) {
  const SearchIndexSet* set = find_search_indexes(db);
  // The set can exist with no index in it, since search_indexes makes it on first use; both cases
  // give no image.
  if (set == nullptr || set->empty()) return std::nullopt;
  const auto entries = set->file_entries([&](std::string_view collection) { return member_ids(db, collection); });
  return encode_search_file(entries);
}

bool load_search_indexes(Database& db, const std::string& path) {
  std::optional<std::vector<LoadedSearchIndex>> loaded = load_search_file(path, db.topology().files() != nullptr);
  if (!loaded) return false;
  // Reached only after the whole file has loaded. Field lists are not compared with the schemas
  // here; match_search_declarations does that.
  for (LoadedSearchIndex& l : *loaded) search_indexes(db).install(std::move(l.collection), std::move(l.index));
  return true;
}

}  // namespace varnoke
