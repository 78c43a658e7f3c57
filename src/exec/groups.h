// Grouped rows of a SELECT with GROUP BY: one row per group, after HAVING, the grouped query's own
// ORDER BY, DISTINCT, OFFSET and LIMIT (in that order). A SELECT of one GROUP BY field and
// aggregates over a collection whose ordered indexes cover the group field and every aggregated
// field is answered from the indexes: one group per key in key order, rows ordered by the field
// ordering and no DISTINCT; everything else reads the members of each result node, over a large set
// from the kept text and number columns where they hold them. Both write a group's key as its
// nodes write it (1 or 1.0), and a group of nodes that lack the field or hold it as null with the
// field null when any of them holds null, without it when none does.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

struct AccessPlan;
class Database;

// Rows with an empty slug and node id 0, in final order. `projection` may be null (SELECT *: each
// group's first document). `plan` is the access plan chosen for `steps`.
std::vector<HitRow> grouped_rows(const Database& db, std::span<const Step> steps, const std::vector<Column>* projection,
                                 const AccessPlan& plan);

}  // namespace varnoke
