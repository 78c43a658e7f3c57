/*
 * Keeps the index lists in a table's schema, the structures built from them and the log in step.
 * Creating an index edits the list in place and then builds; dropping one removes the declaration
 * first and then discards a structure that no declaration needs. The logged index functions change
 * memory before they append their entry, while logged_create_table appends first and cuts the log
 * back when memory runs out. Search declarations are whole field lists rather than single fields,
 * so they branch off early in create, lookup and drop.
 */
#include "apply/index_declarations.h"

#include <algorithm>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/unicode.h"
#include "core/database.h"
#include "core/index_build.h"
#include "core/search_indexes.h"
#include "core/spatial_index.h"
#include "core/vector_ops.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

using sql::IndexMethod;

// A method added to the enum is refused until it gets a case here. It then needs one in
// declaration_list and build_declared too, whose default branches would treat it as an ordered
// index.
bool is_built(IndexMethod method) {
  switch (method) {
    case IndexMethod::Btree:
    case IndexMethod::Hash:
    case IndexMethod::Gin:
    case IndexMethod::Gist:
    case IndexMethod::Bm25:
    case IndexMethod::Spatial:
    case IndexMethod::Search:
    case IndexMethod::Hnsw: return true;
    default: return false;
  }
}

// The declaration list of `method` in a (const or mutable) IndexHint.
template <class Hint>
auto& declaration_list(Hint& hint, IndexMethod method) {
  // Gin and Gist share one list, so a field declared under either counts as declared under both,
  // and dropping it under either removes it for both. Search must be handled before this call,
  // since it would fall through to the range list.
  switch (method) {
    case IndexMethod::Hash: return hint.hash;
    case IndexMethod::Gin:
    case IndexMethod::Gist: return hint.fulltext;
    case IndexMethod::Bm25: return hint.bm25;
    case IndexMethod::Spatial: return hint.spatial;
    case IndexMethod::Hnsw: return hint.vector;
    default: return hint.range;
  }
}

// A search declaration is a whole field list: only an equal list is declared.
std::optional<std::string> first_undeclared_search(const std::vector<std::vector<std::string>>& lists,
                                                   const std::vector<std::string>& fields) {
  // With lists holding just {title, body}, asking for {title, body} finds nothing undeclared.
  // Asking for {title, tags} gives tags, which no list holds. Asking for {title} gives title: a
  // list holds it, but no list equals the request, so the first field stands for the whole.
  if (std::find(lists.begin(), lists.end(), fields) != lists.end()) return std::nullopt;
  for (const std::string& field : fields) {
    const bool held = std::any_of(lists.begin(), lists.end(), [&](const std::vector<std::string>& list) {
      return string_list_contains(field, list);
    });
    if (!held) return field;
  }
  return fields.empty() ? std::string() : fields.front();
}

// Looks through the schemas of all tables, because the structures its callers drop are keyed by
// field name alone and may serve several tables. The member pointer picks which declaration list
// is searched.
bool declared_anywhere(const Database& db, std::vector<std::string> IndexHint::*list, std::string_view field) {
  bool found = false;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    found = found || string_list_contains(field, schema.indexes.*list);
  });
  return found;
}

std::uint64_t whole_option(const std::string& name, const std::string& text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  // At most 15 digits are accepted, so the largest value, 999999999999999, fits in 64 bits and
  // stoull cannot overflow. Signs, spaces and decimal points fail the digit test, while leading
  // zeros pass: 007 reads as 7.
  const bool digits = !text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) value = std::stoull(text);
  if (!digits || value < low || value > high) {
    throw sql_error::invalid_value("hnsw option '" + name + "' must be a whole number from " + std::to_string(low) +
                                   " to " + std::to_string(high));
  }
  return value;
}

Metric metric_option(const std::string& text) {
  const std::string lower = unicode::to_lower(text);
  if (lower == "cosine") return Metric::Cosine;
  if (lower == "l2") return Metric::L2;
  if (lower == "dot") return Metric::Dot;
  if (lower == "l1") return Metric::L1;
  throw sql_error::invalid_value("hnsw option 'metric' must be cosine, l2, dot or l1");
}

void build_hnsw_field(Database& db, const std::string& field, const HnswOptions& options) {
  const HnswSettings recorded = db.vectors().hnsw_settings(field);
  // Each option falls back on its own: with 16 and 200 recorded, naming only m as 32 builds with
  // 32 and 200.
  const HnswSettings settings{options.m.value_or(recorded.m),
                              options.ef_construction.value_or(recorded.ef_construction)};
  const Metric metric = options.metric.value_or(db.vectors().metric(field));
  // The graph goes in with its settings once built, so that an interrupted build changes nothing.
  // A field without vectors yet records them for its inserts.
  if (!build_hnsw_graph(db, field, settings.m, settings.ef_construction, metric)) {
    db.set_hnsw_settings(field, settings, metric);
  }
}

// The full-text builds cover every node, so they wait for the end of a log replay, which rebuilds
// every declared one once.
void build_declared(Database& db, std::string_view collection, IndexMethod method,
                    const std::vector<std::string>& fields, const HnswOptions& options) {
  // Ordered and HNSW indexes are built during a replay as well; the flag holds back just the
  // full-text and spatial builds.
  const bool replaying = db.write_modes().replaying();
  switch (method) {
    case IndexMethod::Gin:
      if (!replaying)
        for (const std::string& field : fields) rebuild_gin_index(db, field);
      return;
    case IndexMethod::Gist:
      // One rebuild covers the whole database, so the fields are not looped over.
      if (!replaying) rebuild_trigram_signatures(db);
      return;
    case IndexMethod::Bm25:
      if (!replaying)
        for (const std::string& field : fields) rebuild_bm25_index(db, field);
      return;
    case IndexMethod::Spatial:  // the one grid serves every declaration
      if (!replaying) rebuild_spatial_grid(db);
      return;
    case IndexMethod::Hnsw:
      for (const std::string& field : fields) build_hnsw_field(db, field, options);
      return;
    default:
      // Btree and Hash both arrive here and build the same ordered index for the field.
      for (const std::string& field : fields) rebuild_btree_index(db, collection, field);
      return;
  }
}

// After a declaration went: a structure no declaration asks for any more goes too. A hash
// declaration of the field keeps the ordered index it shares with the btree one: REINDEX, which
// logs nothing, would otherwise build it live and a reopen would not.
void drop_built(Database& db, const TableSchema& schema, IndexMethod method, std::string_view field) {
  // The ordered index belongs to one collection, so its own schema settles whether it stays. The
  // GIN, BM25 and HNSW structures are looked up across all tables: if two tables declare a field
  // for bm25, dropping one declaration keeps the index for the other.
  switch (method) {
    case IndexMethod::Btree:
      if (!string_list_contains(field, schema.indexes.hash)) drop_btree_index(db, schema.collection, field);
      return;
    case IndexMethod::Gin:
    case IndexMethod::Gist:
      if (!declared_anywhere(db, &IndexHint::fulltext, field)) db.erase_gin(field);
      return;
    case IndexMethod::Bm25:
      if (!declared_anywhere(db, &IndexHint::bm25, field)) db.drop_bm25(field);
      return;
    case IndexMethod::Hnsw:
      if (!declared_anywhere(db, &IndexHint::vector, field)) db.drop_hnsw(field);
      return;
    default: return;
  }
}

// Returns a reference to the schema the database holds, so edits made through it take effect at
// once, before any build runs.
TableSchema& schema_of(Database& db, std::string_view collection) {
  if (TableSchema* found = db.edit_schema(collection)) return *found;
  TableSchema schema;
  schema.collection = std::string(collection);
  schema.indexes = IndexHint::table_default();
  return db.set_schema(std::move(schema));
}

// The field list joins the collection's search lists (once) and the index is built from it.
void create_search_index(Database& db, std::string_view collection, const std::vector<std::string>& fields) {
  auto& lists = schema_of(db, collection).indexes.search;
  // Lists are compared in order, so {title, body} and {body, title} are two separate declarations.
  if (std::find(lists.begin(), lists.end(), fields) == lists.end()) lists.push_back(fields);
  build_search_index(db, collection, fields);
}

// Every search list naming the field goes; the remaining declarations are built again.
bool drop_search_index(Database& db, std::string_view collection, std::vector<std::vector<std::string>>& lists,
                       std::string_view field) {
  // Dropping title from {title, body}, {title} and {tags} leaves just {tags}. The lists belong to
  // the stored schema and are trimmed before the rebuild below, so that the rebuild works from
  // what remains.
  const auto removed = std::erase_if(lists, [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), field) != list.end();
  });
  if (removed == 0) return false;
  // The collection's entry is erased first, so that nothing built from a removed list stays behind
  // when no list is left to rebuild.
  search_indexes(db).erase(collection);
  rebuild_search_indexes(db);
  return true;
}

}  // namespace

void require_index_method_built(sql::IndexMethod method, std::string_view statement) {
  if (is_built(method)) return;
  throw sql_error::invalid_value(std::string(statement) + " USING " + std::string(sql::index_method_name(method)) +
                                 " is not supported yet");
}

HnswOptions hnsw_options(sql::IndexMethod method, const std::vector<std::pair<std::string, std::string>>& options) {
  HnswOptions out;
  // An empty option list is fine for any method; the hnsw check applies once at least one option
  // is given.
  if (options.empty()) return out;
  if (method != sql::IndexMethod::Hnsw) throw sql_error::invalid_value("WITH options are read only for hnsw indexes");
  // When an option name is repeated, the last value wins, though each one must pass its own check.
  for (const auto& [name, value] : options) {
    if (name == "m") {
      out.m = whole_option(name, value, wal::kHnswMLow, wal::kHnswMHigh);
    } else if (name == "ef_construction") {
      out.ef_construction = whole_option(name, value, wal::kEfConstructionLow, wal::kEfConstructionHigh);
    } else if (name == "metric") {
      out.metric = metric_option(value);
    } else {
      throw sql_error::invalid_value("unknown hnsw option '" + name + "' (m, ef_construction, metric)");
    }
  }
  return out;
}

// Options the statement left out stay unset in the entry, so a replay fills them from the settings
// recorded at that point, as the first run did. The metric is stored as its enum value, so
// renumbering Metric would change what existing entries mean.
wal::HnswOptions logged_hnsw_options(const HnswOptions& options) {
  wal::HnswOptions logged{options.m, options.ef_construction, std::nullopt};
  if (options.metric) logged.metric = static_cast<std::uint8_t>(*options.metric);
  return logged;
}

HnswOptions hnsw_options(const wal::HnswOptions& logged) {
  HnswOptions options{logged.m, logged.ef_construction, std::nullopt};
  if (logged.metric) options.metric = static_cast<Metric>(*logged.metric);  // a read entry holds a known tag
  return options;
}

void create_index(Database& db, std::string_view collection, sql::IndexMethod method,
                  const std::vector<std::string>& fields, const HnswOptions& options) {
  // Checked before schema_of, which would otherwise declare a schema for the collection even
  // though the method is refused.
  require_index_method_built(method, "CREATE INDEX");
  if (method == sql::IndexMethod::Search) return create_search_index(db, collection, fields);
  std::vector<std::string>& list = declaration_list(schema_of(db, collection).indexes, method);
  for (const std::string& field : fields) {
    // The list is searched again after each push, so a name given twice in one statement is added
    // once.
    if (!string_list_contains(field, list)) list.push_back(field);
  }
  // Builds the fields named in this call, including those declared earlier, so repeating a CREATE
  // INDEX builds them again; other fields in the list are left alone.
  build_declared(db, collection, method, fields, options);
}

void create_index_or_nothing(Database& db, const std::string& collection, sql::IndexMethod method,
                             const std::vector<std::string>& fields, const HnswOptions& options) {
  // A full copy is needed because create_index edits the stored schema in place. If the copy stays
  // empty, the collection had no schema, and undoing means taking away the one schema_of made.
  std::optional<TableSchema> before;
  if (const TableSchema* schema = db.indexes().schema(collection)) before = *schema;
  try {
    create_index(db, collection, method, fields, options);
  } catch (const Interrupted&) {
    if (before) {
      db.set_schema(std::move(*before));
    } else {
      db.take_schema(collection);
    }
    throw;
  }
}

namespace {

// Logs a declaration change memory holds already (an index is built, or dropped, before its entry
// is logged): a failed write leaves the log behind memory, so the log is marked as no longer
// following it (the handle's writing call then reads its state back, persist/write_call.h).
void log_made_change(Database& db, const WalEntry& entry) {
  try {
    db.wal_append(entry);
  } catch (const InternalAbort&) {
    db.mark_log_failed();
    throw;
  }
}

}  // namespace

void logged_create_index(Database& db, const std::string& collection, sql::IndexMethod method,
                         const std::vector<std::string>& fields, const HnswOptions& options) {
  create_index_or_nothing(db, collection, method, fields, options);
  // The index and its declaration are now in memory. An interrupt between here and the append
  // would leave them without a log entry, so interrupts are held off until this function returns.
  InterruptShield completes;
  log_made_change(db, wal::CreateIndex{collection, std::string(sql::index_method_name(method)), fields,
                                       logged_hnsw_options(options)});
}

std::optional<std::string> first_undeclared(const Database& db, std::string_view collection, sql::IndexMethod method,
                                            const std::vector<std::string>& fields) {
  const TableSchema* schema = db.indexes().schema(collection);
  // Without a schema nothing is declared, so the first requested field is the answer.
  if (schema == nullptr) return fields.empty() ? std::string() : fields.front();
  if (method == sql::IndexMethod::Search) return first_undeclared_search(schema->indexes.search, fields);
  const std::vector<std::string>& list = declaration_list(schema->indexes, method);
  for (const std::string& field : fields) {
    if (!string_list_contains(field, list)) return field;
  }
  return std::nullopt;
}

bool drop_index(Database& db, std::string_view collection, sql::IndexMethod method, std::string_view field) {
  require_index_method_built(method, "DROP INDEX");
  TableSchema* found = db.edit_schema(collection);
  if (found == nullptr) return false;
  if (method == sql::IndexMethod::Search) return drop_search_index(db, collection, found->indexes.search, field);
  std::vector<std::string>& list = declaration_list(found->indexes, method);
  auto removed = std::remove(list.begin(), list.end(), field);
  if (removed == list.end()) return false;
  // The declaration must be gone before drop_built runs: declared_anywhere reads the stored
  // schemas, and would still find this one and keep the structure.
  list.erase(removed, list.end());
  drop_built(db, *found, method, field);
  return true;
}

bool logged_drop_index(Database& db, const std::string& collection, sql::IndexMethod method, const std::string& field) {
  // When nothing was declared, memory is unchanged and no entry is written, so a replay has no
  // empty drop to carry out.
  if (!drop_index(db, collection, method, field)) return false;
  log_made_change(db, wal::DropIndex{collection, std::string(sql::index_method_name(method)), field});
  return true;
}

void logged_create_table(Database& db, TableSchema schema) {
  const std::uint64_t log_before = db.log().size();
  // The entry copies the name and the JSON text out of the schema, so it has to be built before
  // the schema is moved from below. Logging first also means that a failed append leaves the table
  // undeclared.
  db.wal_append(wal::CreateTable{schema.collection, schema.to_json()});
  try {
    db.set_schema(std::move(schema));
  } catch (const std::bad_alloc&) {
    // Cutting back to the length taken before the append removes exactly this entry, and the error
    // still reaches the caller.
    db.cut_log_back(log_before);
    throw;
  }
}

}  // namespace varnoke
