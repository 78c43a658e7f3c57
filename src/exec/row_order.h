// Ordering and paging of result rows outside run_steps: the rows of an ORDER BY on one indexed key
// with LIMIT read from the index, and the ordering of grouped rows.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

class Database;

// Collection, Sort (one key on an indexed field), then only Take and Select steps (at least one of
// each), selecting only the sort field, `_id`, `_key` and `_collection`: the first LIMIT rows in
// index order, the sort field's value taken from the index key (from the payload for a number or
// the Null key, as the key does not keep its spelling). None when the pipeline does not have that
// shape, or when fewer than LIMIT rows come from the index and it leaves members out.
std::optional<std::vector<HitRow>> index_ordered_rows(const Database& db, std::span<const Step> steps);

// Stable sort of row objects by the members the keys name (a dot is part of the name): absent
// first, strings bytewise, numbers as floats, false before true, any other pair equal.
void sort_rows_by_value(std::vector<HitRow>& rows, const std::vector<SortKey>& keys);
// Stable sort of row objects by the members the keys name: two numbers by value, a number after any
// other kind, two others by their compact JSON texts bytewise (an absent member as the empty text).
// A total order, as the ordered-index group rows need whatever kinds their keys mix.
void sort_rows_by_field(std::vector<HitRow>& rows, const std::vector<SortKey>& keys);

}  // namespace varnoke
