// Score expressions (ranking formulas) and the small argument readers shared with the condition
// parsers: column argument, POINT literal.
#pragma once

#include <string>
#include <utility>

#include "plan/score_expr.h"
#include "sql/parser.h"

namespace varnoke::sql {

// Products joined by + and -, left-associative; a product is unary expressions joined by * and /.
// A unary expression is a number, a number-valued $n, a parenthesised sum, a score function or a
// field reference, with any number of leading minus signs. Trees taller than kMaxNesting levels
// (long chains of operators count one level per link) are refused like too deep nesting.
ScoreExpr parse_score_sum(Parser& p);

// A column argument: a name, or qualifier.name with the qualifier dropped.
std::string parse_column_name(Parser& p);

// POINT(x y), the name in any case; returns (x, y) as written (longitude, latitude).
std::pair<double, double> parse_point(Parser& p);

}  // namespace varnoke::sql
