/*
 * Runs a view's query and stores the result as ordinary nodes. CREATE and REFRESH share one path:
 * compute_rows turns query rows into finished ViewRows without touching the database, then store
 * checks them and writes them in one logged unit. CREATE also decides whether the name may be
 * used, records it in the directory, registers the definition and may declare indexes. REFRESH
 * starts from the registered definition, so it needs a CREATE on the same MaterializedViews first.
 */
#include "stmt/views.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "exec/rows.h"
#include "schema/table_schema.h"
#include "sql/char_class.h"
#include "sql/sql_error.h"
#include "stmt/routing.h"
#include "stmt/row_writes.h"
#include "stmt/schema_statements.h"
#include "stmt/view_names.h"

namespace varnoke::stmt {

namespace {

// A node ready to store, holding its own copies of the source node's vectors, so clearing the old
// rows cannot affect it.
struct ViewRow {
  std::string slug;
  std::string text;
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
};

std::vector<std::string> vector_columns(const Database& db, std::string_view source_label) {
  std::vector<std::string> names;
  if (const TableSchema* schema = db.indexes().schema(source_label)) {
    for (const FieldDef& field : schema->fields) {
      if (field.ty == ColumnType::Vector) names.push_back(field.name);
    }
  }
  return names;
}

// An already built value wins over the text. A row with neither gives none, which compute_rows
// skips; a text that does not parse throws.
std::optional<json::Value> row_value(const HitRow& row) {
  if (row.value) return row.value;
  if (row.text) return json::parse(*row.text);
  return std::nullopt;
}

// Runs the query and turns its rows into the view's nodes; changes nothing.
std::vector<ViewRow> compute_rows(const Database& db, const std::string& name,
                                  const MaterializedViews::Definition& def) {
  std::vector<HitRow> result = execute_pipeline(run_query(db, def.query));
  const std::vector<std::string> vectors = vector_columns(db, def.source_label);
  std::vector<ViewRow> rows;
  rows.reserve(result.size());
  for (const HitRow& hit : result) {
    std::optional<json::Value> value = row_value(hit);
    if (!value || !value->is_object()) continue;
    json::Object& object = value->as_object();
    // `id` wins over `_key`, and `_key` is tried only when `id` is absent: a row with the number 7
    // as `id` is refused even if its `_key` is a string.
    const json::Value* key = object.find("id");
    if (key == nullptr) key = object.find("_key");
    if (key == nullptr || !key->is_string()) {
      throw sql_error::invalid_value("materialized view '" + name +
                                     "' projection must include an 'id' (or '_key') column");
    }
    // Copied out because `key` points into the object that the next two calls change.
    std::string text_key = key->as_string();
    // These replace any identity the query projected from the source node. In a view "top", a row
    // with id "7" becomes the node "top/7" with `_collection` "top".
    object.set("_key", json::Value(text_key));
    object.set("_collection", json::Value(name));
    ViewRow row{name + "/" + text_key, json::to_string(*value), {}};
    for (const std::string& column : vectors) {
      // Vectors are fetched by key, not taken from the query row: with source "users" and key "7"
      // the lookup is "users/7". A projected id that is not the source node's key therefore finds
      // no vector of that node.
      if (auto vector = db.get_vector(def.source_label + "/" + text_key, column))
        row.vectors.emplace_back(column, std::move(*vector));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void store_rows(Database& db, const std::vector<ViewRow>& rows) {
  for (const ViewRow& row : rows) {
    // Callers see an SqlError either way: one passes through unchanged, and another Error is
    // rewrapped with its message.
    try {
      db.put_node(row.slug, row.text);
    } catch (const SqlError&) {
      throw;
    } catch (const Error& e) {
      throw sql_error::invalid_value(e.what());
    }
    for (const auto& [column, vector] : row.vectors) {
      // A vector that cannot be stored is passed over; its node stays and still counts as a row.
      try {
        db.put_vector(row.slug, column, vector);
      } catch (const Error&) {
      }
    }
  }
}

void clear_rows(Database& db, const std::string& name) {
  // The ids are copied and turned into slugs before the first removal, so the loop does not walk a
  // member list that the removals are changing.
  IdListView members = db.collection_members_of(seahash(name));
  std::vector<NodeId> ids;
  if (members) ids.assign(members.ids().begin(), members.ids().end());
  // Each removal is logged and settled on its own: one that fails part way leaves the log holding
  // what memory holds, or a handle that refuses changes.
  for (const std::string& slug : db.collect_slugs_of_ids(ids)) db.remove_node(slug);
}

// Indexes on the view collection from one sample row: BM25 on its text members, spatial on its
// geometries, HNSW on the source table's vector columns. Each is a CREATE INDEX of its own, logged
// as one, so that a reopen declares what the handle does. A kind without a build is skipped.
void autoindex(Database& db, const std::string& name, const std::string& source_label) {
  std::vector<std::string> texts;
  std::vector<std::string> geometries;
  IdListView members = db.collection_members_of(seahash(name));
  if (members && members.ids().begin() != members.ids().end()) {
    // One node decides the fields: a text member it lacks gets no index even if later rows have
    // it. With no nodes at all, just the vector columns are tried.
    std::optional<json::Value> sample = db.node_payload_value(*members.ids().begin());
    if (sample && sample->is_object()) {
      for (const auto& [member, value] : sample->as_object()) {
        if (member.starts_with("_") || member == "id") continue;
        if (value.is_string()) texts.push_back(member);
        if (value.is_object() && value.get("type") && value.get("coordinates")) geometries.push_back(member);
      }
    }
  }
  auto build = [&](sql::IndexMethod method, const std::vector<std::string>& fields) {
    // The catch sits inside the loop so that a field that fails does not stop the ones after it.
    for (const std::string& field : fields) {
      try {
        execute_create_index(db, sql::Statement::CreateIndex{name, {field}, std::nullopt, method});
      } catch (const Error&) {
      }
    }
  };
  build(sql::IndexMethod::Bm25, texts);
  build(sql::IndexMethod::Spatial, geometries);
  build(sql::IndexMethod::Hnsw, vector_columns(db, source_label));
}

// Clearing and storing share one logged unit. The result counts the rows passed in, so two rows
// with the same key count as two.
std::uint64_t store(Database& db, const std::string& name, const std::vector<ViewRow>& rows, bool replace) {
  // Every row is checked before the old ones go.
  for (const ViewRow& row : rows) check_row(db, row.slug, row.text);
  WriteScope scope(db, {.defer_index = true, .after_write = true});
  run_logged_unit(db, true, [&] {
    if (replace) clear_rows(db, name);
    store_rows(db, rows);
  });
  scope.close();
  return rows.size();
}

}  // namespace

// The pointer leads into a flat_hash_map, whose elements move when it grows: do not hold it across
// a call to define.
const MaterializedViews::Definition* MaterializedViews::find(std::string_view name) const {
  auto found = views_.find(absl::string_view(name.data(), name.size()));
  return found == views_.end() ? nullptr : &found->second;
}

void MaterializedViews::define(std::string name, Definition definition) {
  room_for_one(views_);  // a failed growth would leave the table broken
  views_.insert_or_assign(std::move(name), std::move(definition));
}

std::string view_source_label(std::string_view query) {
  // Despite its name this is the upper-case copy, so "match" is found in any case. Its offsets are
  // used on `query` itself, which requires both texts to have the same length.
  std::string lower = sql::to_upper_ascii(query);
  std::size_t match = lower.find("MATCH");
  if (match == std::string::npos) return {};
  std::size_t open = query.find('(', match);
  if (open == std::string_view::npos) return {};
  // Stopping at `{` as well as `)` leaves out a property map: for "MATCH (u:users {age: 3})" the
  // inside is "u:users ", which gives "users" after the colon is passed and the space trimmed.
  std::size_t close = query.find_first_of("){", open);
  std::string_view inside =
      query.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  std::size_t colon = inside.find(':');
  if (colon != std::string_view::npos) inside = inside.substr(colon + 1);
  return std::string(sql::trim_unicode(inside));
}

std::uint64_t execute_create_view(Database& db, MaterializedViews& views,
                                  const sql::Statement::CreateMaterializedView& statement) {
  const std::string& name = statement.name;
  const bool known_view = views.find(name) != nullptr;
  // A view of an earlier process: its definition is gone, but the rows are its own to replace.
  const bool earlier_view = !known_view && recorded_view_collection(db, name);
  IdListView members = db.collection_members_of(seahash(name));
  const bool has_nodes = members && members.ids().begin() != members.ids().end();
  if (!known_view && !earlier_view && (has_nodes || db.indexes().schema(name) != nullptr)) {
    throw sql_error::invalid_value("materialized view '" + name + "': a table of that name exists (drop it first)");
  }
  MaterializedViews::Definition definition{statement.query, statement.autoindex, view_source_label(statement.query)};
  std::vector<ViewRow> rows = compute_rows(db, name, definition);
  // Recorded before the rows are stored: a process that stops in between leaves a name without
  // rows, rather than rows that a later CREATE would refuse as a foreign table. If recording
  // throws, nothing is registered or stored yet.
  record_view_collection(db, name);
  views.define(name, definition);
  std::uint64_t count = store(db, name, rows, earlier_view);
  // Runs after the rows' logged unit, since it samples a stored node. REFRESH does not repeat it,
  // so the fields chosen here stay as they are.
  if (statement.autoindex) autoindex(db, name, definition.source_label);
  return count;
}

std::uint64_t execute_refresh_view(Database& db, const MaterializedViews& views,
                                   const sql::Statement::RefreshMaterializedView& statement) {
  const MaterializedViews::Definition* found = views.find(statement.name);
  if (found == nullptr) throw sql_error::invalid_value("no materialized view named '" + statement.name + "'");
  const MaterializedViews::Definition definition = *found;
  std::vector<ViewRow> rows = compute_rows(db, statement.name, definition);
  // A query that now yields no rows empties the collection and returns 0.
  return store(db, statement.name, rows, true);
}

}  // namespace varnoke::stmt
