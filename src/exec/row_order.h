// Ordering and paging of result rows outside run_steps: the rows of an ORDER BY on one indexed key
// with LIMIT read from the index, and the ordering of grouped rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

class Database;
struct IndexRowsWalk;

// True when every column is one an index entry gives: the sort field `field`, `_id`, `_key` or
// `_collection`.
bool index_gives_columns(const std::vector<Column>& columns, std::string_view field);

// The first LIMIT rows of the walk's index in the value order, the sort field's value taken from the
// index key (from the payload for a number, as the key does not keep its spelling). None when the
// index leaves members out and they could be among the rows: fewer than LIMIT rows come from it, or
// the key is descending.
std::optional<std::vector<HitRow>> index_ordered_rows(const Database& db, const IndexRowsWalk& walk);

// Stable sort of row objects by the members the keys name (a dot is part of the name) in the value
// order (plan/value_order.h).
void sort_rows_by_value(std::vector<HitRow>& rows, const std::vector<SortKey>& keys);

}  // namespace varnoke
