// Projection items, aggregates and conditions of MATCH queries evaluated over binding rows. Pure
// functions of the rows: a missing variable or member gives null, 0 or the empty text.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/safe_hash.h"
#include "plan/row_expr.h"
#include "sql/match_query.h"

namespace varnoke::graph {

// True when every member leaf of the arithmetic passes `accept` (called leaf by leaf, left first,
// until one fails) and no leaf is a bare variable; numbers pass.
template <class Accept>
bool every_member_leaf(const ArithExpr& expr, Accept&& accept) {
  if (const auto* prop = std::get_if<ArithExpr::Prop>(&expr.v)) return accept(*prop);
  if (std::holds_alternative<ArithExpr::Num>(expr.v)) return true;
  if (std::holds_alternative<ArithExpr::Var>(expr.v)) return false;
  return std::visit(
      [&](const auto& e) {
        if constexpr (requires { e.left; }) {
          return every_member_leaf(*e.left, accept) && every_member_leaf(*e.right, accept);
        } else {
          return false;
        }
      },
      expr.v);
}

// The rows of one group (or one row alone), in row order.
using Group = std::span<const BindingRow* const>;

// var.field of a row: the member of the bound object; the field "*", or a variable bound to a value
// that is no object (a value carried by WITH), stands for the bound value itself. Null when missing.
const json::Value* row_member(const BindingRow& row, const std::string& var, const std::string& field);

// The item's value over the group. Aggregates (COUNT, SUM, AVG, MIN, MAX) read every row, the other
// kinds the first; SUM, AVG, MIN and MAX are floats, counts and NOW() integers.
json::Value eval_row_expr(const sql::ReturnExpr& expr, Group group);

// COUNT(*), COUNT(DISTINCT), SUM, AVG, MIN, MAX or NOW() fed one row at a time: its value is what
// eval_row_expr gives over the same rows in the same order.
class RowAccumulator {
 public:
  explicit RowAccumulator(const sql::ReturnExpr& expr) : expr_(&expr) {}
  static bool supports(const sql::ReturnExpr& expr);
  void add(const BindingRow& row);
  // add(row) `times` times over, in one step: counts and extremes are the same; a sum is the same
  // while repeats_exact() holds.
  void add_repeated(const BindingRow& row, std::uint64_t times);
  // Whether every add_repeated() summed what as many single adds would: each finite number a whole
  // one and the sum of their sizes within the doubles' exact integers, so no addition rounds in
  // either order.
  bool repeats_exact() const { return whole_ && magnitude_ <= 9007199254740992.0; }
  json::Value value() const;

 private:
  const sql::ReturnExpr* expr_;
  std::uint64_t count_ = 0;
  double sum_ = -0.0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  SafeHashSet<std::string> seen_;
  bool whole_ = true;
  double magnitude_ = 0;
};

// Stores the item under its alias; `v.*` spreads the members of the bound object instead.
void project_return_item(json::Object& out, const sql::ReturnItem& item, Group group);

// Every condition holds. A reference value stands for the value the row carries under that name
// (false when it carries none).
bool row_matches_conds(std::span<const sql::MatchCond> conds, const BindingRow& row);

// The GROUP BY key of a row: the compact JSON texts of the values (null when missing) joined by NUL.
std::string group_key_text(const BindingRow& row, std::span<const std::pair<std::string, std::string>> pairs);

// WITH items: evaluated over a group of stage rows.
json::Value eval_with_item(const sql::WithItem& item, Group group);

// Result objects of grouped binding rows, one per group in first-occurrence order.
std::vector<json::Object> project_groups(std::span<const BindingRow> rows, std::span<const sql::ReturnItem> items,
                                         std::span<const std::pair<std::string, std::string>> group_by,
                                         std::vector<std::size_t>* first_rows = nullptr);

}  // namespace varnoke::graph
