// DISTINCT and ORDER BY over finished MATCH result objects.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace varnoke::graph {

// Keeps the first of the objects that are equal once members named "__…" are left out.
void keep_distinct(std::vector<json::Object>& objects);

// Stable sort by one member. Ascending: every non-number (compact JSON text, a missing member as
// the empty text, bytewise) before every number (by value); descending is the exact reverse.
void sort_objects(std::vector<json::Object>& objects, std::string_view key, bool ascending);

// sort_objects, then the first `limit` objects kept, without sorting the others; for columns
// without NaN values.
void keep_first_in_order(std::vector<json::Object>& objects, std::string_view key, bool ascending, std::uint64_t limit);

}  // namespace varnoke::graph
