// The names of the collections that materialized views wrote, kept in the directory's
// "views.json" (a JSON array of names, ascending). View definitions live in memory only; this list
// lets a later process re-create a view over the rows an earlier one stored, while a table a view
// did not write is still refused. Only statements read and write it: no file format refers to it.
#pragma once

#include <string_view>

namespace varnoke {

class Database;

namespace stmt {

// Whether a materialized view of an earlier process wrote the collection. False without a
// directory, without the file, or when the file does not hold a list of names.
bool recorded_view_collection(const Database& db, std::string_view name);
// Adds / removes the name, rewriting the file atomically; nothing without a writable directory.
// A failed write throws IoError.
void record_view_collection(const Database& db, std::string_view name);
void forget_view_collection(const Database& db, std::string_view name);

}  // namespace stmt
}  // namespace varnoke
