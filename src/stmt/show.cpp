/*
 * Answers SHOW statements. run_show parses the text into a ShowTarget, and the function for that
 * form reads the database and returns rows whose data sits in a JSON object. Counts and inferred
 * fields are gathered in ordered maps, so those rows come out sorted by key whatever order the
 * nodes are visited in; declared columns keep their schema order. Collections are matched by the
 * hash of their name. The byte sums computed for the table list are recorded in the database, so a
 * later SHOW TABLES can reuse them.
 */
#include "stmt/show.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/topology_lookups.h"
#include "schema/table_schema.h"
#include "sql/char_class.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "stmt/ddl_text.h"

namespace varnoke::stmt {

namespace {

enum class ShowForm { Tables, CreateTable, Edges, Collection };

struct ShowTarget {
  // The default matters: parse_show leaves it untouched for TABLES and for a bare TABLE.
  ShowForm form = ShowForm::Tables;
  std::string name;                 // CreateTable, Collection
  std::optional<std::string> from;  // Edges
  std::optional<std::string> to;    // Edges
};

constexpr std::string_view kForms = "TABLES, CREATE TABLE, EDGES, or a collection name";

// The order of the branches matters. TABLES and EDGES arrive as identifiers, not keywords, so they
// are compared as text in any ASCII letter case before the last identifier branch would take them
// for collection names.
ShowTarget parse_show(std::string_view text) {
  sql::Parser p(sql::tokenize_sql(text), {});
  if (p.at_end()) throw sql_error::unexpected_eof("SHOW");
  if (!p.eat_keyword(sql::Keyword::Show)) throw sql_error::expected("SHOW", p.peek().debug_fmt());
  const sql::Token& token = p.peek();
  ShowTarget target;
  if (token.is_kw(sql::Keyword::Create)) {
    p.advance();
    if (!p.eat_keyword(sql::Keyword::Table)) throw sql_error::expected("TABLE", p.peek().debug_fmt());
    target.form = ShowForm::CreateTable;
    target.name = p.expect_ident();
  } else if (token.is_kw(sql::Keyword::Table)) {
    // SHOW TABLE docs means the same as SHOW CREATE TABLE docs, while SHOW TABLE with no name
    // lists the tables.
    p.advance();
    if (p.at(sql::TokenKind::Ident)) {
      target.form = ShowForm::CreateTable;
      target.name = p.expect_ident();
    }
  } else if (token.is(sql::TokenKind::Ident) && sql::equals_ignore_ascii_case(token.text, "tables")) {
    p.advance();
  } else if (token.is(sql::TokenKind::Ident) && sql::equals_ignore_ascii_case(token.text, "edges")) {
    p.advance();
    target.form = ShowForm::Edges;
    if (p.eat_keyword(sql::Keyword::From)) target.from = p.expect_ident();
    if (p.eat_keyword(sql::Keyword::To)) target.to = p.expect_ident();
  } else if (token.is(sql::TokenKind::Ident)) {
    target.form = ShowForm::Collection;
    target.name = p.expect_ident();
  } else {
    throw sql_error::expected(kForms, token.debug_fmt());
  }
  return target;
}

// Every live node with a collection name: the nodes only the topology files of a paged handle hold,
// then the node map, so SHOW answers from the same data as the queries.
void for_each_collected_node(const Database& db, absl::FunctionRef<void(NodeId, std::string_view)> visit) {
  for_each_topology_node(db, [&](NodeId id, const NodeData& node) {
    if (!node.collection.empty()) visit(id, node.collection);
  });
  db.nodes().for_each([&](NodeId id, const NodeRef& node) {
    if (!node.collection.empty()) visit(id, node.collection);
  });
}

// A SHOW row is no stored node, so the members beside its JSON object are left empty, zero or
// unset.
HitRow row(json::Object object) { return HitRow{std::string(), json::Value(std::move(object)), 0, std::nullopt}; }

json::Object object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object out;
  for (const auto& [name, value] : members) out.set(name, value);
  return out;
}

// The written bytes of the payloads of `members`, summed by a pass over them.
std::uint64_t written_bytes(const Database& db, const IdRange& members) {
  std::uint64_t size = 0;
  std::string scratch;
  // The records are asked for a few members ahead: found one by one, each would wait for memory.
  constexpr std::size_t kAhead = 16;
  auto ahead = members.begin();
  // Primes the window with the first 16 members, or fewer when the collection is smaller. The loop
  // below then asks for one more per step: while member 0 is read, member 16 is requested.
  for (std::size_t i = 0; i < kAhead && ahead != members.end(); ++i, ++ahead) db.nodes().prefetch(*ahead);
  for (NodeId id : members) {
    if (ahead != members.end()) db.nodes().prefetch(*ahead++);
    // A member without a payload location adds nothing to the sum. `scratch` lives outside the
    // loop so that one buffer serves every call.
    if (std::optional<PayloadLocation> at = db.payload_location(id))
      size += db.payload_store().written_size(at->offset, at->length, scratch);
  }
  return size;
}

std::vector<HitRow> show_tables(const Database& db) {
  // Maps a name to its node count and payload bytes.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tables;
  // The members in memory and, on a paged handle, those in the files; their bytes as last summed
  // while the writes since kept the sum.
  for (const std::string& name : db.sorted_collection_names()) {
    const std::uint64_t hash = seahash(name);
    // Held here: on a paged handle the view owns the merged list its ids() range points into.
    const IdListView members = db.collection_members_of(hash);
    const IdRange ids = members.ids();
    const std::uint64_t count = ids.size();
    // An empty collection is skipped here; if it has a declared schema, the pass over the schemas
    // below lists it with zeros.
    if (count == 0) continue;
    // Without a remembered sum, the payloads of the whole collection are walked once and the
    // result is recorded under the same hash.
    std::optional<std::uint64_t> size = db.collection_sizes().bytes(hash);
    if (!size) {
      size = written_bytes(db, ids);
      db.record_collection_bytes(hash, *size);
    }
    tables.emplace(name, std::pair{count, *size});
  }
  db.indexes().for_each_schema([&](const std::string& name, const TableSchema&) {
    // try_emplace leaves an existing entry alone: a declared table already counted as 3 nodes and
    // 120 bytes keeps those numbers, and one without nodes gets 0 and 0.
    tables.try_emplace(name, std::pair{0, 0});
  });
  std::vector<HitRow> rows;
  for (const auto& [name, counts] : tables) {
    rows.push_back(row(object_of({{"name", json::Value(name)},
                                  {"count", json::Value(counts.first)},
                                  {"size_bytes", json::Value(counts.second)}})));
  }
  return rows;
}

std::vector<HitRow> show_create_table(const Database& db, const std::string& name) {
  std::optional<std::string> ddl = table_schema_ddl(db, name);
  // A table without a declaration is no error: the single row then carries an SQL comment in place
  // of the statement.
  std::string text = ddl ? std::move(*ddl) : "-- no CREATE TABLE declared for '" + name + "'";
  std::vector<HitRow> rows;
  rows.push_back(row(object_of({{"ddl", json::Value(std::move(text))}})));
  return rows;
}

std::string_view inferred_type(const json::Value& value) {
  if (value.is_bool()) return "BOOLEAN";
  // Has to come before the is_number test, which is the wider one: 1.5 would otherwise be reported
  // as INTEGER.
  if (value.is_f64()) return "REAL";
  if (value.is_number()) return "INTEGER";
  if (value.is_string()) return "TEXT";
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // std::all_of is true for an empty range, so [] is reported as VECTOR, as is [1, 2.5]; [1,
    // "a"] is JSON.
    bool numbers = std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_number(); });
    return numbers ? "VECTOR" : "JSON";
  }
  return "JSON";
}

// Keeps these system members out of the inferred fields. `_key` is not among them, so it is listed
// when a payload has it.
bool hidden_member(std::string_view name) {
  return name == "_id" || name == "_collection" || name == "_created_unix" || name == "_updated_unix";
}

std::vector<HitRow> show_collection(const Database& db, const std::string& name) {
  std::vector<HitRow> rows;
  // A declared schema settles the answer without reading any node, so members that documents hold
  // beyond the declared columns do not appear.
  if (const TableSchema* schema = db.indexes().schema(name)) {
    for (const FieldDef& field : schema->fields) {
      rows.push_back(row(object_of({{"field", json::Value(field.name)},
                                    {"type", json::Value(column_type_sql_word(field.ty))},
                                    {"primary_key", json::Value(field.is_primary_key)},
                                    {"source", json::Value("declared")}})));
    }
    return rows;
  }
  const std::uint64_t hash = seahash(name);
  // The types are views of the string literals inferred_type returns, so they stay valid after
  // each payload is gone.
  std::map<std::string, std::string_view> fields;
  for_each_collected_node(db, [&](NodeId id, std::string_view collection) {
    // Tested before the payload is fetched, so that only nodes of the wanted collection have their
    // JSON read.
    if (seahash(collection) != hash) return;
    std::optional<json::Value> payload = db.node_payload_value(id);
    if (!payload || !payload->is_object()) return;
    for (const auto& [member, value] : payload->as_object()) {
      // A null tells nothing about the type, so the field is left for another document to settle;
      // one that is null in every document is not listed.
      if (hidden_member(member) || value.is_null()) continue;
      // The first non-null value visited decides: if `n` is 1 there and "x" in a later document,
      // the row says INTEGER.
      fields.try_emplace(member, inferred_type(value));
    }
  });
  for (const auto& [field, type] : fields) {
    rows.push_back(row(
        object_of({{"field", json::Value(field)}, {"type", json::Value(type)}, {"source", json::Value("inferred")}})));
  }
  return rows;
}

// The collection of a live node with a non-empty collection name; none otherwise.
std::optional<std::string> held_collection(const Database& db, NodeId id) {
  NodeView node = db.node_data(id);
  if (!node || node->collection.empty()) return std::nullopt;
  // Copied, because the node view it is read through ends with this call.
  return std::string(node->collection);
}

std::optional<std::string_view> edge_type_name(const Database& db, std::uint64_t type_id) {
  // The edge store is asked first; the topology lookup serves types whose name it does not have.
  if (std::optional<std::string_view> name = db.edge_store().type_name(type_id)) return name;
  return topology_edge_type_name(db, type_id);
}

std::vector<HitRow> show_all_edges(const Database& db) {
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> counts;
  for_each_collected_node(db, [&](NodeId id, std::string_view collection) {
    // Only outgoing edges are walked, so an edge is counted at its source and not again at its
    // target.
    const EdgeListView out = db.out_edges(id);
    for (const AdjEntry& edge : out.entries()) {
      std::optional<std::string_view> type = edge_type_name(db, edge.type_id);
      std::optional<std::string> target = held_collection(db, edge.neighbour);
      // An edge is left out when its type has no name or its target is not a live node with a
      // collection, since the row could not be filled in.
      if (!type || !target) continue;
      // operator[] starts a new key at 0. Two edges of type wrote from users to docs therefore end
      // as one row with count 2.
      ++counts[{std::string(collection), std::string(*type), std::move(*target)}];
    }
  });
  std::vector<HitRow> rows;
  for (const auto& [key, count] : counts) {
    const auto& [from, type, to] = key;
    rows.push_back(row(object_of({{"from", json::Value(from)},
                                  {"type", json::Value(type)},
                                  {"to", json::Value(to)},
                                  {"count", json::Value(count)}})));
  }
  return rows;
}

std::vector<HitRow> show_edges_from(const Database& db, const std::string& from, const std::optional<std::string>& to) {
  const std::uint64_t from_hash = seahash(from);
  // The 0 is only a filler: `to_hash` is compared solely when `to` is set.
  const std::uint64_t to_hash = to ? seahash(*to) : 0;
  std::map<std::string, std::uint64_t> counts;
  for_each_collected_node(db, [&](NodeId id, std::string_view collection) {
    if (seahash(collection) != from_hash) return;
    const EdgeListView out = db.out_edges(id);
    for (const AdjEntry& edge : out.entries()) {
      std::optional<std::string_view> type = edge_type_name(db, edge.type_id);
      if (!type) continue;
      // The target is looked up only under a TO filter. Without one, edges to nodes that have no
      // collection are counted too, unlike in show_all_edges.
      if (to) {
        std::optional<std::string> target = held_collection(db, edge.neighbour);
        if (!target || seahash(*target) != to_hash) continue;
      }
      ++counts[std::string(*type)];
    }
  });
  std::vector<HitRow> rows;
  for (const auto& [type, count] : counts) {
    json::Object object =
        object_of({{"from", json::Value(from)}, {"type", json::Value(type)}, {"count", json::Value(count)}});
    // The member is present only when a target was asked for; otherwise the count spans all
    // targets and there is no single name to give.
    if (to) object.set("to", json::Value(*to));
    rows.push_back(row(std::move(object)));
  }
  return rows;
}

}  // namespace

std::vector<HitRow> run_show(const Database& db, std::string_view text) {
  ShowTarget target = parse_show(text);
  switch (target.form) {
    case ShowForm::Tables: return show_tables(db);
    case ShowForm::CreateTable: return show_create_table(db, target.name);
    case ShowForm::Collection: return show_collection(db, target.name);
    case ShowForm::Edges:
      if (target.from) return show_edges_from(db, *target.from, target.to);
      return show_all_edges(db);
  }
  // Every ShowForm returns inside the switch; this gives the function a result on the path after
  // it.
  return {};
}

}  // namespace varnoke::stmt
