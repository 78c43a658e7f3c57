// Materialized views: a named query whose rows are stored as the nodes of the collection named
// after the view. CREATE registers the definition and stores the rows; REFRESH computes the rows
// again and then replaces the collection's nodes with them. Definitions live in memory only (a
// reopened database keeps the rows, not the definitions); the directory records which collections
// views wrote, so a later process can create the view again over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

class MaterializedViews {
 public:
  struct Definition {
    std::string query;
    bool autoindex = false;
    std::string source_label;  // the label of the query's first node pattern; empty for a SELECT
  };

  const Definition* find(std::string_view name) const;
  // Replaces any definition of that name.
  void define(std::string name, Definition definition);

 private:
  absl::flat_hash_map<std::string, Definition> views_;
};

// The number of rows stored. The query runs, and every row is checked, before anything is stored
// or registered: a failing query or row changes nothing. A name that already holds a table (a
// declared schema or stored nodes) is refused, since REFRESH would empty it, unless a view wrote
// it: a view of this session keeps its rows and gains the new ones; the rows of a view of an
// earlier process (recorded in the directory) are replaced by the new ones.
// `views` are the definitions of the handle that runs the statement.
std::uint64_t execute_create_view(Database& db, MaterializedViews& views,
                                  const sql::Statement::CreateMaterializedView& statement);
// The number of rows stored. The new rows are computed first; only then are the collection's nodes
// removed and the new rows stored, all in one logged unit.
std::uint64_t execute_refresh_view(Database& db, const MaterializedViews& views,
                                   const sql::Statement::RefreshMaterializedView& statement);

// The label of the first node pattern of a MATCH text ("users" for (u:users), "u" for (u)); empty
// when the text holds no MATCH.
std::string view_source_label(std::string_view query);

}  // namespace stmt
}  // namespace varnoke
