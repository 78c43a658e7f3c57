// WHERE and HAVING conditions: the OR, AND and single-condition levels of the grammar, and the
// compilation of each condition into one pipeline step.
#pragma once

#include <string>

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/where_cond.h"

namespace varnoke::sql {

inline constexpr std::size_t kMaxInListValues = 1000000;

// The whole condition list after WHERE or HAVING: AND-groups joined by OR. Without OR the first
// group as written; with OR one Or condition holding the groups.
WhereList parse_where_conditions(Parser& p);
// Conditions joined by AND; never empty.
WhereList parse_and_conditions(Parser& p);
// One condition: a parenthesised list, NOT condition, a predicate function, or a column (plain,
// JSON path, date-part, DATE_TRUNC or aggregate) with its comparison.
WhereCond parse_condition(Parser& p);
// The comparison that follows `column`.
WhereCond parse_comparison(Parser& p, std::string column);

// Refuses conditions that only an index can answer (spatial, VECTOR_NEAR, BM25, SEARCH): the
// per-node evaluation of HAVING cannot test them. InvalidValue naming the clause.
void refuse_index_predicates(const WhereList& conditions, std::string_view clause);

Step compile_condition(WhereCond cond);
StepList compile_conditions(WhereList conds);

}  // namespace varnoke::sql
