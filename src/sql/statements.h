// One parsed mutating statement (`Statement`) and its entry point `parse_statement`: the text
// pre-pass of the materialized-view forms, the dispatch on the first token, and the statements read
// here (DROP TABLE, DROP INDEX, REINDEX, SET, BEGIN, COMMIT, ROLLBACK, COMPACT). A Statement owns
// everything in it; parameters are bound while parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "plan/step.h"
#include "schema/alter.h"
#include "schema/table_schema.h"
#include "sql/column_value.h"
#include "storage/wal_entry.h"

namespace varnoke::sql {

class Parser;

// The index kind named after USING.
enum class IndexMethod : std::uint8_t { Btree, Hash, Gin, Gist, Bm25, Spatial, Hnsw, Search };

// "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search".
std::string_view index_method_name(IndexMethod method);
// The method of a lower-case spelling, if any.
std::optional<IndexMethod> index_method_from_name(std::string_view lower);

// One row of an INSERT INTO: the slug ("collection/key", empty without a _key column), the payload
// object as compact JSON text (members sorted by name), and the columns whose value was a
// non-empty list of numbers.
struct InsertDocument {
  std::string slug;
  std::string payload;
  VectorColumns vectors;
  bool operator==(const InsertDocument&) const = default;
};

// One edge of INSERT (...)-[:type {...}]->(...): `meta` is the properties as compact JSON object
// text, none when the pattern has none.
struct EdgeInsert {
  std::string from, to, edge_type;
  std::optional<std::string> meta;
  bool operator==(const EdgeInsert&) const = default;
};

// One pattern of DELETE (...)-[:type {...}]->(...): `props` is present exactly when braces were
// written (possibly empty).
struct EdgePattern {
  std::string from, to, edge_type;
  std::optional<json::Object> props;
  bool operator==(const EdgePattern&) const = default;
};

struct Statement {
  struct Insert {
    std::string collection;
    InsertDocument document;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    StepList steps;
    bool operator==(const Delete&) const = default;
  };
  // UPDATE ... SET: each value filed by file_column_value, as INSERT files a row's, into the member
  // assignments and the vectors, each in the order written.
  struct Update {
    StepList steps;
    std::vector<std::pair<std::string, json::Value>> assignments;
    VectorColumns vectors;
    bool operator==(const Update&) const = default;
  };
  struct InsertMany {
    std::string collection;
    std::vector<InsertDocument> documents;
    bool operator==(const InsertMany&) const = default;
  };
  struct InsertEdge {
    std::vector<EdgeInsert> edges;
    bool operator==(const InsertEdge&) const = default;
  };
  struct DeleteEdge {
    std::vector<EdgePattern> patterns;
    bool operator==(const DeleteEdge&) const = default;
  };
  struct UpdateEdge {
    std::string from, to, edge_type;
    std::vector<std::pair<std::string, json::Value>> sets;
    std::optional<json::Object> props;  // none when no condition was written
    bool operator==(const UpdateEdge&) const = default;
  };
  struct MatchInsert {
    StepList source;  // selects the nodes the edges start at
    std::string target, edge_type;
    std::optional<std::string> meta;  // compact JSON object text; none without properties
    bool operator==(const MatchInsert&) const = default;
  };
  struct CreateTable {
    std::string collection;
    TableSchema schema;
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateIndex {
    std::string collection;
    std::vector<std::string> fields;
    std::optional<std::string> index_name;  // carried, never used
    IndexMethod method;
    // WITH (name = value, ...): lower-cased names, values as written (numbers in decimal).
    std::vector<std::pair<std::string, std::string>> options = {};
    bool operator==(const CreateIndex&) const = default;
  };
  struct CreateMaterializedView {
    std::string name;
    std::string query;
    bool autoindex;
    bool operator==(const CreateMaterializedView&) const = default;
  };
  struct RefreshMaterializedView {
    std::string name;
    bool operator==(const RefreshMaterializedView&) const = default;
  };
  struct DropTable {
    std::string collection;
    bool if_exists;
    bool operator==(const DropTable&) const = default;
  };
  struct DropIndex {
    std::string collection;
    std::string field;
    bool if_exists;
    IndexMethod method;
    bool operator==(const DropIndex&) const = default;
  };
  struct AlterTable {
    std::string collection;
    AlterTableOp op;
    bool operator==(const AlterTable&) const = default;
  };
  struct Reindex {
    std::string collection;
    std::vector<std::string> fields;  // at least one
    IndexMethod method;
    bool operator==(const Reindex&) const = default;
  };
  struct Begin {
    bool operator==(const Begin&) const = default;
  };
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  struct Rollback {
    bool operator==(const Rollback&) const = default;
  };
  struct Compact {
    bool operator==(const Compact&) const = default;
  };
  struct SetWalFormat {
    WalFormat value;
    bool operator==(const SetWalFormat&) const = default;
  };
  struct SetWalMode {
    WalMode value;
    bool operator==(const SetWalMode&) const = default;
  };
  struct SetWalSync {
    WalSync value;
    bool operator==(const SetWalSync&) const = default;
  };

  // Declared order; the edge statements, MATCH ... INSERT and ALTER TABLE in their places.
  using Variant =
      std::variant<Insert, Delete, Update, InsertMany, InsertEdge, DeleteEdge, UpdateEdge, MatchInsert, CreateTable,
                   CreateIndex, CreateMaterializedView, RefreshMaterializedView, DropTable, DropIndex, AlterTable,
                   Reindex, Begin, Commit, Rollback, Compact, SetWalFormat, SetWalMode, SetWalSync>;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Statement> && std::is_constructible_v<Variant, T&&>)
      Statement(T&& alternative)
      : v(std::forward<T>(alternative)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  bool operator==(const Statement&) const = default;

  Variant v;
};

// Parses one statement; `params` are bound to $1, $2, .... Throws SqlError at the first error.
// Nesting deeper than the query limit is refused before parsing.
Statement parse_statement(std::string_view text, std::vector<json::Value> params);

// A table name, optionally prefixed by "public." (any letter case); any other prefix is
// SchemaNotFound.
std::string parse_table_name(Parser& p);

// Refuses tokens left after a statement that must end at the end of the text.
void expect_statement_end(const Parser& p);

// `text` without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace varnoke::sql
