// Index declarations of a table (the lists of its IndexHint) and the builds that bring the index
// structures in line with them. Ordered (btree, hash), GIN, gist and BM25 indexes and the spatial
// grid are built; the other kinds are refused before anything is declared or logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/statements.h"

namespace varnoke {

class Database;

namespace stmt {

// Throws InvalidValue "... USING <method> is not supported yet" for a kind without a build.
void require_index_method_built(sql::IndexMethod method, std::string_view statement);

// Declares the fields under `method` in the collection's schema (made with the default declaration
// when the collection has none), each field once, then builds the index of each field.
void create_index(Database& db, std::string_view collection, sql::IndexMethod method,
                  const std::vector<std::string>& fields);

// Removes the declaration of `field` under `method`; false when the collection has no schema or the
// method's list does not hold the field. A btree declaration takes its ordered index with it; a
// hash or spatial declaration leaves its structure.
bool drop_index(Database& db, std::string_view collection, sql::IndexMethod method, std::string_view field);

}  // namespace stmt
}  // namespace varnoke
