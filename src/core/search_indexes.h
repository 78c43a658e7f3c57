// The search indexes of a database, one per collection, and their upkeep. An index is built whole
// from the collection's members (in memory and, in paged mode, in the topology files) when it is
// declared and at open; afterwards every put and removal changes only its own document. An index
// loaded from search.bin is read in place until the first write to its collection, which turns it
// into the in-memory form.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"

namespace varnoke {

class Database;
class PutDocument;
class SearchIndex;
class LiveSearchIndex;
class StoredSearchIndex;
struct NodeData;
struct NodeRef;
struct PreviousVersion;

class SearchIndexSet {
 public:
  SearchIndexSet();
  ~SearchIndexSet();

  bool empty() const { return indexes_.empty(); }
  const SearchIndex* find(std::string_view collection) const;
  // Every index with its collection name, in no fixed order.
  void for_each(const std::function<void(const std::string&, const SearchIndex&)>& visit) const;

  // Installing replaces the index of the same collection.
  void install(std::string collection, LiveSearchIndex index);
  void install(std::string collection, StoredSearchIndex index);
  void erase(std::string_view collection);
  void clear();
  // The in-memory form of the collection's index, converting a stored one; null when none.
  LiveSearchIndex* live(std::string_view collection);

  // (collection, search.bin body) of every index, in collection name order. A stored index whose
  // body was read whole is written as read; the others are numbered in `members` order.
  std::vector<std::pair<std::string, std::string>> file_entries(
      const std::function<std::vector<NodeId>(std::string_view collection)>& members) const;

 private:
  struct Entry;
  absl::flat_hash_map<std::string, std::unique_ptr<Entry>> indexes_;
};

// The database's set, made on first use.
SearchIndexSet& search_indexes(Database& db);
// The database's set, or null while it has none.
const SearchIndexSet* find_search_indexes(const Database& db);

// Builds the collection's index over `fields` from every member and installs it; a collection
// without members keeps what it has.
void build_search_index(Database& db, std::string_view collection, const std::vector<std::string>& fields);
// Rebuilds every declared search index (the last field list of each schema wins).
void rebuild_search_indexes(Database& db);

// Makes the held indexes follow the declarations: an index of a collection without one goes, and a
// declared one that is missing or built over other fields is built anew (an index loaded from a
// file written before the latest CREATE or DROP INDEX).
void match_search_declarations(Database& db);

// Upkeep after a node was stored or removed (nothing while the log replays: the open rebuilds).
void search_node_written(Database& db, NodeId id, PutDocument& doc, const NodeRef& node,
                         const PreviousVersion* previous);
void search_node_removed(Database& db, NodeId id, const NodeData& removed);

// search.bin of the directory: the image of every index, or none when there is no index.
std::optional<std::string> search_file_image(const Database& db);
// Installs the indexes of the file at `path` (mapped when the database has topology files); false,
// changing nothing, when it is missing or damaged.
bool load_search_indexes(Database& db, const std::string& path);

}  // namespace varnoke
