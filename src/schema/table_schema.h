// What the database knows about one declared table: its name, its columns and its index
// declarations (IndexHint) with the versions of the builds that produced the structures now held.
// The compact JSON form written here is the one the log's create_table entry and the snapshot's
// "schemas" array hold; the readers accept what the writers produce and the alternative forms
// (members in any order, records as arrays) that stored files may contain.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "schema/column.h"

namespace varnoke {

class JsonCursor;

// The index declarations of a table. Each name list holds a field at most once, in declaration
// order; `search` holds field lists, each at most once.
struct IndexHint {
  std::vector<std::string> hash;      // ordered index, as for range
  std::vector<std::string> range;     // ordered index (btree)
  std::vector<std::string> fulltext;  // GIN and trigram (gist) declarations
  std::vector<std::string> bm25;
  std::vector<std::string> spatial;
  std::vector<std::string> vector;
  std::vector<std::vector<std::string>> search;
  // "kind:field" -> version of the build that produced the structure held for the field.
  std::map<std::string, std::uint32_t> build_versions;

  // The declarations of a new table: hash = ["_key"], everything else empty.
  static IndexHint table_default();

  bool operator==(const IndexHint&) const = default;
};

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;

  // Compact JSON: {"collection":…,"fields":[…],"indexes":{…}}. "vector", "search" and
  // "build_versions" are written only when not empty. Cannot fail.
  std::string to_json() const;

  bool operator==(const TableSchema&) const = default;
};

// Reads a schema at the cursor (the elements of a snapshot's "schemas" array); throws JsonError.
TableSchema deserialize_table_schema(JsonCursor& cursor);
// Reads a whole text holding one schema and nothing else but whitespace (a log entry's
// "schema_json"); throws JsonError.
TableSchema parse_table_schema(std::string_view text);

// True when some element has exactly the bytes of `text`.
bool string_list_contains(std::string_view text, const std::vector<std::string>& list);

}  // namespace varnoke
