/*
 * Writes a table schema, with its fields and index hints, as JSON and reads it back. Writing goes
 * from to_json down to the index hint; reading mirrors it from parse_table_schema through one
 * record reader per level. Each reader hands read_record a table of member names and a callback
 * that gets a position in that table, so the tables and the switch cases must change together. The
 * three later hint members are left out when empty, and reading such text leaves them at their
 * defaults.
 */
#include "schema/table_schema.h"

#include <algorithm>

#include "common/json_value.h"
#include "common/record_json.h"

namespace varnoke {

namespace {

constexpr std::string_view kSchemaMembers[] = {"collection", "fields", "indexes"};
// The position of a name is the case number in deserialize_index_hint; reordering the names would
// load lists into the wrong fields.
constexpr std::string_view kHintMembers[] = {"hash",    "range",  "fulltext", "bm25",
                                             "spatial", "vector", "search",   "build_versions"};
// Counts the leading names, hash to spatial, which write_index_hint always emits even when empty;
// a new optional member therefore belongs after them.
constexpr std::size_t kHintRequired = 5;

void write_index_hint(const IndexHint& hint, std::string& out) {
  using record_json::member;
  using record_json::write_text_list;
  out += '{';
  // member returns the output string, so the list lands right after its name; true marks the first
  // member, which takes no comma before it.
  write_text_list(hint.hash, member(out, "hash", true));
  write_text_list(hint.range, member(out, "range"));
  write_text_list(hint.fulltext, member(out, "fulltext"));
  write_text_list(hint.bm25, member(out, "bm25"));
  write_text_list(hint.spatial, member(out, "spatial"));
  if (!hint.vector.empty()) write_text_list(hint.vector, member(out, "vector"));
  // A list of lists: two entries, one of title and body and one of tags, give
  // [["title","body"],["tags"]].
  if (!hint.search.empty()) {
    member(out, "search") += '[';
    for (std::size_t i = 0; i < hint.search.size(); ++i) {
      if (i > 0) out += ',';
      write_text_list(hint.search[i], out);
    }
    out += ']';
  }
  if (!hint.build_versions.empty()) {
    member(out, "build_versions") += '{';
    bool first = true;
    for (const auto& [key, version] : hint.build_versions) {
      if (!first) out += ',';
      first = false;
      json::write_string(key, out);
      out += ':';
      out += std::to_string(version);
    }
    out += '}';
  }
  out += '}';
}

std::map<std::string, std::uint32_t> read_build_versions(JsonCursor& c) {
  std::map<std::string, std::uint32_t> versions;
  c.begin_map("a map");
  bool first = true;
  while (auto key = c.next_key(first)) {
    c.read_colon();
    // Assignment through the index operator means a repeated key keeps its last version.
    versions[std::move(*key)] = c.read_u32();
  }
  c.end_map();
  c.leave();
  return versions;
}

IndexHint deserialize_index_hint(JsonCursor& c) {
  IndexHint hint;
  record_json::read_record(
      c, kHintMembers, kHintRequired, "struct IndexHint", "struct IndexHint with 8 elements", [&](std::size_t i) {
        switch (i) {
          case 0: hint.hash = record_json::read_text_list(c); break;
          case 1: hint.range = record_json::read_text_list(c); break;
          case 2: hint.fulltext = record_json::read_text_list(c); break;
          case 3: hint.bm25 = record_json::read_text_list(c); break;
          case 4: hint.spatial = record_json::read_text_list(c); break;
          case 5: hint.vector = record_json::read_text_list(c); break;
          case 6:
            // The entries are appended one by one, so clearing first makes this case replace the
            // list, as the assignments in the other cases do.
            hint.search.clear();
            record_json::read_list(c, [&] { hint.search.push_back(record_json::read_text_list(c)); });
            break;
          // Takes position 7, build_versions; a ninth name would also land here unless it got its
          // own case.
          default: hint.build_versions = read_build_versions(c); break;
        }
      });
  return hint;
}

}  // namespace

// Starts from an empty hint and adds the single hash entry "_key".
IndexHint IndexHint::table_default() {
  IndexHint hint;
  hint.hash.emplace_back("_key");
  return hint;
}

std::string TableSchema::to_json() const {
  using record_json::member;
  std::string out = "{";
  json::write_string(collection, member(out, "collection", true));
  member(out, "fields") += '[';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    write_field_def(fields[i], out);
  }
  out += ']';
  // Written last and without a condition, since all three schema members are required on reading.
  write_index_hint(indexes, member(out, "indexes"));
  out += '}';
  return out;
}

TableSchema deserialize_table_schema(JsonCursor& c) {
  TableSchema schema;
  record_json::read_record(c, kSchemaMembers, 3, "struct TableSchema", "struct TableSchema with 3 elements",
                           [&](std::size_t i) {
                             switch (i) {
                               case 0: schema.collection = c.read_text(); break;
                               case 1:
                                 // Cleared for the same reason as the search list: the fields are
                                 // appended one at a time, in text order, which to_json preserves.
                                 schema.fields.clear();
                                 record_json::read_list(c, [&] { schema.fields.push_back(deserialize_field_def(c)); });
                                 break;
                               default: schema.indexes = deserialize_index_hint(c); break;
                             }
                           });
  return schema;
}

TableSchema parse_table_schema(std::string_view text) { return JsonCursor::read_whole(text, deserialize_table_schema); }

// A linear scan for an exact, case-sensitive match; an empty list gives false.
bool string_list_contains(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace varnoke
