#include "stmt/index_declarations.h"

#include <algorithm>
#include <tuple>

#include "core/database.h"
#include "common/unicode.h"
#include "core/index_build.h"
#include "persist/index_rebuilds.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "stmt/support.h"
#include "vector/hnsw.h"

namespace varnoke::stmt {

namespace {

bool is_built(sql::IndexMethod method) {
  return method == sql::IndexMethod::Btree || method == sql::IndexMethod::Hash || method == sql::IndexMethod::Hnsw;
}

// The declaration list of a built method.
std::vector<std::string>& declaration_list(IndexHint& hint, sql::IndexMethod method) {
  if (method == sql::IndexMethod::Hnsw) return hint.vector;
  return method == sql::IndexMethod::Hash ? hint.hash : hint.range;
}

bool declared_anywhere(const Database& db, std::string_view field) {
  bool declared = false;
  db.indexes.for_each_schema([&](const std::string&, const TableSchema& schema) {
    declared = declared || string_list_contains(field, schema.indexes.vector);
  });
  return declared;
}

constexpr std::uint64_t kMaxHnswM = 2048;
constexpr std::uint64_t kMaxEfConstruction = 100000;

std::uint64_t whole_option(const std::string& name, const std::string& text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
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
  const HnswSettings recorded = db.vectors.hnsw_settings(field);
  const HnswSettings settings{options.m.value_or(recorded.m), options.ef_construction.value_or(recorded.ef_construction)};
  const Metric metric = options.metric.value_or(db.vectors.metric(field));
  // Recorded also for a field without vectors yet: its inserts take them.
  db.vectors.set_hnsw_settings(field, settings, metric);
  build_hnsw_graph(db, field, settings.m, settings.ef_construction, metric);
}

TableSchema& schema_of(Database& db, std::string_view collection) {
  if (TableSchema* found = db.indexes.schema(collection)) return *found;
  TableSchema schema;
  schema.collection = std::string(collection);
  schema.indexes = IndexHint::table_default();
  return db.indexes.set_schema(std::move(schema));
}

}  // namespace

void require_index_method_built(sql::IndexMethod method, std::string_view statement) {
  if (is_built(method)) return;
  throw sql_error::invalid_value(std::string(statement) + " USING " + std::string(sql::index_method_name(method)) +
                                 " is not supported yet");
}

HnswOptions hnsw_options(sql::IndexMethod method, const std::vector<std::pair<std::string, std::string>>& options) {
  HnswOptions out;
  if (options.empty()) return out;
  if (method != sql::IndexMethod::Hnsw) throw sql_error::invalid_value("WITH options are read only for hnsw indexes");
  for (const auto& [name, value] : options) {
    if (name == "m") {
      out.m = whole_option(name, value, 2, kMaxHnswM);
    } else if (name == "ef_construction") {
      out.ef_construction = whole_option(name, value, 1, kMaxEfConstruction);
    } else if (name == "metric") {
      out.metric = metric_option(value);
    } else {
      throw sql_error::invalid_value("unknown hnsw option '" + name + "' (m, ef_construction, metric)");
    }
  }
  return out;
}

void create_index(Database& db, std::string_view collection, sql::IndexMethod method,
                  const std::vector<std::string>& fields, const HnswOptions& options) {
  require_index_method_built(method, "CREATE INDEX");
  std::vector<std::string>& list = declaration_list(schema_of(db, collection).indexes, method);
  for (const std::string& field : fields) {
    if (!string_list_contains(field, list)) list.push_back(field);
  }
  for (const std::string& field : fields) {
    if (method == sql::IndexMethod::Hnsw) {
      build_hnsw_field(db, field, options);
    } else {
      rebuild_btree_index(db, collection, field);
    }
  }
}

bool drop_index(Database& db, std::string_view collection, sql::IndexMethod method, std::string_view field) {
  require_index_method_built(method, "DROP INDEX");
  TableSchema* found = db.indexes.schema(collection);
  if (found == nullptr) return false;
  std::vector<std::string>& list = declaration_list(found->indexes, method);
  auto removed = std::remove(list.begin(), list.end(), field);
  if (removed == list.end()) return false;
  list.erase(removed, list.end());
  if (method == sql::IndexMethod::Btree) drop_btree_index(db, collection, field);
  if (method == sql::IndexMethod::Hnsw && !declared_anywhere(db, field)) {
    db.vectors.drop_hnsw(field);
  }
  return true;
}

}  // namespace varnoke::stmt
