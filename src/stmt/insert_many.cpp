#include "stmt/insert_many.h"

#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "sql/sql_error.h"
#include "stmt/node_statements.h"
#include "stmt/row_writes.h"

namespace varnoke::stmt {

namespace {

struct Row {
  std::string slug;
  std::string text;
  sql::VectorColumns vectors;
};

SqlError collision(const std::string& slug, std::string_view other, NodeId id) {
  return sql_error::invalid_value("hash collision: '" + slug + "' and existing '" + std::string(other) +
                                  "' both hash to " + std::to_string(id));
}

// The rows to store, each slug once (a later row replaces an earlier one in its place).
std::vector<Row> prepare_rows(const Database& db, sql::Statement::InsertMany& statement) {
  std::vector<Row> rows;
  rows.reserve(statement.documents.size());
  SafeHashMap<NodeId, std::size_t> position;
  for (sql::InsertDocument& document : statement.documents) {
    auto [slug, text] = prepare_insert_row(db, statement.collection, document);
    const NodeId id = seahash(slug);
    if (NodeView existing = db.node_data(id); existing && existing->slug != slug)
      throw collision(slug, existing->slug, id);
    auto [at, fresh] = position.try_emplace(id, rows.size());
    Row row{std::move(slug), std::move(text), std::move(document.vectors)};
    if (fresh) {
      rows.push_back(std::move(row));
    } else if (rows[at->second].slug != row.slug) {
      throw collision(row.slug, rows[at->second].slug, id);
    } else {
      rows[at->second] = std::move(row);
    }
  }
  return rows;
}

void store_rows(Database& db, std::vector<Row>& rows) {
  for (const Row& row : rows) {
    put_compact_row(db, row.slug, row.text);
  }
  for (Row& row : rows) {
    for (auto& [field, data] : row.vectors) db.put_vector(row.slug, field, std::move(data));
  }
}

}  // namespace

std::uint64_t execute_insert_many(Database& db, sql::Statement::InsertMany statement) {
  const std::uint64_t count = statement.documents.size();
  std::vector<Row> rows = prepare_rows(db, statement);
  // Every row and vector is checked before the first row is stored.
  VectorChecks vectors(db);
  for (const Row& row : rows) {
    check_compact_row(db, row.slug, row.text);
    vectors.check(row.vectors);
  }
  WriteScope scope(db, {.defer_index = true, .batch_time = true, .after_write = true});
  // Rows and their vectors are one unit of the log: a crash part way through leaves none of them.
  run_logged_unit(db, rows.size() > 1 || (!rows.empty() && !rows.front().vectors.empty()),
                  [&] { store_rows(db, rows); });
  scope.close();
  return count;
}

}  // namespace varnoke::stmt
