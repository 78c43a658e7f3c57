// Index declarations of a table (the lists of its IndexHint) and the builds that bring the index
// structures in line with them: ordered (btree, hash), GIN, gist, BM25, search and HNSW indexes and
// the spatial grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/wal_entry.h"
#include "vector/metric.h"

#include "sql/statements.h"

namespace varnoke {

class Database;
struct TableSchema;

// Throws InvalidValue "... USING <method> is not supported yet" for a kind without a build.
void require_index_method_built(sql::IndexMethod method, std::string_view statement);

// The build settings an hnsw CREATE INDEX names in WITH (m, ef_construction, metric); unnamed ones
// stay as recorded for the field. Throws InvalidValue for an unknown option or value, or for
// options given to another method.
struct HnswOptions {
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::optional<Metric> metric;
};
HnswOptions hnsw_options(sql::IndexMethod method, const std::vector<std::pair<std::string, std::string>>& options);
// The same settings as a CreateIndex log entry carries them, and back.
wal::HnswOptions logged_hnsw_options(const HnswOptions& options);
HnswOptions hnsw_options(const wal::HnswOptions& logged);

// Declares the fields under `method` in the collection's schema (made with the default declaration
// when the collection has none), each field once, then builds the index of each field. An HNSW
// graph is built from every vector of the field's store, with its recorded settings (16, 200 and
// Cosine when none) as `options` change them.
void create_index(Database& db, std::string_view collection, sql::IndexMethod method,
                  const std::vector<std::string>& fields, const HnswOptions& options = {});

// create_index, or nothing: an interrupt during its build (HNSW) takes the declaration back, and
// the build installs nothing before it is done, so the table stays as it was.
void create_index_or_nothing(Database& db, const std::string& collection, sql::IndexMethod method,
                             const std::vector<std::string>& fields, const HnswOptions& options = {});

// CREATE INDEX as the statement runs it: built (create_index_or_nothing), then logged, so that an
// interrupted build leaves no trace; from the log entry on it completes. The hnsw options go with
// the entry, so that a replay builds with the same ones.
void logged_create_index(Database& db, const std::string& collection, sql::IndexMethod method,
                         const std::vector<std::string>& fields, const HnswOptions& options);

// The first of `fields` that the collection does not declare under `method` (for search, the
// first one no search list holds, or the first field when the exact list is not declared); none
// when every field is declared.
std::optional<std::string> first_undeclared(const Database& db, std::string_view collection, sql::IndexMethod method,
                                            const std::vector<std::string>& fields);

// Removes the declaration of `field` under `method`; false when the collection has no schema or the
// method's list does not hold the field. A btree declaration takes its ordered index with it unless
// a hash declaration of the field still asks for it; a hash or spatial declaration leaves its
// structure.
bool drop_index(Database& db, std::string_view collection, sql::IndexMethod method, std::string_view field);
// DROP INDEX as the statement runs it: drop_index, logged only when it dropped a declaration.
bool logged_drop_index(Database& db, const std::string& collection, sql::IndexMethod method, const std::string& field);

// Puts the collection's schema back to `before` (none: no schema), with the index structures its
// declarations ask for: each declaration `before` lacks is dropped and each one it holds that is
// missing is created again (built from the state as it stands), then the schema is set to `before`
// as it was.
void restore_declarations(Database& db, const std::string& collection, const std::optional<TableSchema>& before);

// CREATE TABLE as the statement runs it: the entry is logged, then the schema declared; when memory
// runs out the table is not declared, and the entry goes too, so that a reopen does not declare it
// either.
void logged_create_table(Database& db, TableSchema schema);

}  // namespace varnoke
