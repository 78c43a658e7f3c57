// Score expressions (ranking formulas) and the small argument readers shared with the condition
// parsers: column argument, POINT literal.
#pragma once

#include <string>
#include <utility>

#include "plan/score_expr.h"
#include "sql/parser.h"

namespace varnoke::sql {

// Sum level: products joined by + and -, left-associative.
ScoreExpr parse_score_sum(Parser& p);
// Product level: unary expressions joined by * and /, left-associative.
ScoreExpr parse_score_term(Parser& p);
ScoreExpr parse_score_unary(Parser& p);
// A number, a number-valued $n, a parenthesised sum, a score function or a field reference.
ScoreExpr parse_score_primary(Parser& p);

// A column argument: a name, or qualifier.name with the qualifier dropped.
std::string parse_column_name(Parser& p);

// POINT(x y), the name in any case; returns (x, y) as written (longitude, latitude).
std::pair<double, double> parse_point(Parser& p);

}  // namespace varnoke::sql
