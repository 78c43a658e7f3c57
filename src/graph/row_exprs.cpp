/*
 * Evaluates projection items, aggregates and conditions against binding rows, each row mapping
 * variable names to JSON values. Arithmetic runs through eval_agg, text through eval_str, and both
 * read members through row_member, so a missing value is treated alike wherever an expression
 * reads it. An aggregate can be taken over a whole group by eval_row_expr or row by row by
 * RowAccumulator; the two must stay in step, down to the starting value of a sum. project_groups
 * ties the pieces together: it sorts rows into groups by group_key_text, then projects the items
 * over each group.
 */
#include "graph/row_exprs.h"

#include <cmath>
#include <limits>

#include "common/safe_hash.h"
#include "common/unicode.h"
#include "plan/plan_depth.h"
#include "plan/value_order.h"
#include "schema/functions.h"

namespace varnoke::graph {

namespace {

using K = sql::ReturnExpr::Kind;

// NaN and the infinities have no JSON number, so they come out as null. The extremes rely on this:
// with nothing fed to them they are still infinite and so read as null.
json::Value float_value(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// Walks the expression tree by recursion. A leaf that is missing or not a number counts as 0, so
// price * qty with no qty gives 0 and the row still takes part in the aggregate. A subtree nested
// deeper than kMaxPlanDepth also counts as 0, which bounds the recursion.
double eval_agg(const ArithExpr& expr, const BindingRow& row, int depth = 0) {
  if (depth > kMaxPlanDepth) return 0.0;
  struct Visitor {
    const BindingRow& row;
    int depth;
    double operator()(const ArithExpr::Prop& e) const {
      const json::Value* v = row_member(row, e.var, e.field);
      return v != nullptr && v->is_number() ? v->as_f64() : 0.0;
    }
    double operator()(const ArithExpr::Var& e) const {
      auto it = row.find(e.name);
      return it != row.end() && it->second.is_number() ? it->second.as_f64() : 0.0;
    }
    double operator()(const ArithExpr::Num& e) const { return e.value; }
    double operator()(const ArithExpr::Mul& e) const { return sub(*e.left) * sub(*e.right); }
    double operator()(const ArithExpr::Add& e) const { return sub(*e.left) + sub(*e.right); }
    double operator()(const ArithExpr::Sub& e) const { return sub(*e.left) - sub(*e.right); }
    double operator()(const ArithExpr::Div& e) const {
      const double right = sub(*e.right);
      // A zero divisor gives 0 instead of an infinity, which would otherwise turn the whole sum
      // into null.
      return right == 0.0 ? 0.0 : sub(*e.left) / right;
    }
    double sub(const ArithExpr& e) const { return eval_agg(e, row, depth + 1); }
  };
  return std::visit(Visitor{row, depth}, expr.v);
}

std::string compact(const json::Value& v) { return json::to_string(v); }

// Strings are taken without JSON quotes, other values as their JSON text; null and missing both
// give the empty text, which ConcatWs and Coalesce then skip.
std::string member_text(const BindingRow& row, const std::string& var, const std::string& field) {
  const json::Value* v = row_member(row, var, field);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  return compact(*v);
}

// Declared ahead because joined and eval_str call each other for nested concatenations.
std::string eval_str(const sql::StrExpr& expr, const BindingRow& row);

std::string joined(const std::vector<sql::StrExpr>& parts, const BindingRow& row) {
  std::string out;
  for (const sql::StrExpr& part : parts) out += eval_str(part, row);
  return out;
}

std::string eval_str(const sql::StrExpr& expr, const BindingRow& row) {
  struct Visitor {
    const BindingRow& row;
    std::string operator()(const sql::StrExpr::Prop& e) const { return member_text(row, e.var, e.field); }
    std::string operator()(const sql::StrExpr::Lit& e) const { return e.text; }
    std::string operator()(const sql::StrExpr::Concat& e) const { return joined(e.parts, row); }
    std::string operator()(const sql::StrExpr::ConcatWs& e) const {
      std::string out;
      bool first = true;
      for (const sql::StrExpr& part : e.parts) {
        std::string text = eval_str(part, row);
        // Empty parts take no separator: "a", "", "b" with "-" give "a-b". The flag follows the
        // texts written, not the position, so an empty first part leaves no leading separator.
        if (text.empty()) continue;
        if (!first) out += e.sep;
        out += text;
        first = false;
      }
      return out;
    }
    std::string operator()(const sql::StrExpr::Lower& e) const { return unicode::to_lower(eval_str(*e.inner, row)); }
    std::string operator()(const sql::StrExpr::Coalesce& e) const {
      for (const sql::StrExpr& part : e.parts) {
        std::string text = eval_str(part, row);
        // An empty string is passed over just like a missing member.
        if (!text.empty()) return text;
      }
      return {};
    }
  };
  return std::visit(Visitor{row}, expr.v);
}

// Starts from the opposite infinities so that the first number replaces both. NaN fails both
// comparisons and is left out.
struct Extremes {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
};

double sum_of(const ArithExpr& expr, Group group) {
  // Negative zero is the true neutral element of floating-point addition: 0.0 + -0.0 is 0.0, while
  // -0.0 + -0.0 stays -0.0. RowAccumulator starts its sum the same way, so both give the same
  // result.
  double sum = -0.0;
  for (const BindingRow* row : group) sum += eval_agg(expr, *row);
  return sum;
}

json::Value extreme_of(const ArithExpr& expr, Group group, bool want_min) {
  Extremes e;
  for (const BindingRow* row : group) e.add(eval_agg(expr, *row));
  return float_value(want_min ? e.min : e.max);
}

// Values are told apart by their JSON text, so 1 and "1" count as two. A missing member is
// skipped, but a member that holds null counts as a value.
std::uint64_t count_distinct(const sql::ReturnExpr& expr, Group group) {
  SafeHashSet<std::string> seen;
  for (const BindingRow* row : group) {
    if (const json::Value* v = row_member(*row, expr.var, expr.field)) seen.insert(compact(*v));
  }
  return seen.size();
}

const json::Array* first_array(const sql::ReturnExpr& expr, Group group) {
  if (group.empty()) return nullptr;
  const json::Value* v = row_member(*group.front(), expr.var, expr.field);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Reads the array in the group's first row. Elements that are not numbers are left out, not
// counted as 0: [2, "x", 4] averages 6 / 2 = 3.
json::Value path_aggregate(const sql::ReturnExpr& expr, Group group) {
  std::vector<double> numbers;
  if (const json::Array* array = first_array(expr, group)) {
    for (const json::Value& v : *array) {
      if (v.is_number()) numbers.push_back(v.as_f64());
    }
  }
  // Without this an empty path would give its starting value, 1 for a product and a zero for a
  // sum. The extremes may go on, since untouched infinities become null anyway.
  if (numbers.empty() && expr.kind != K::PathMin && expr.kind != K::PathMax) return json::Value();
  double acc = expr.kind == K::PathProduct ? 1.0 : -0.0;
  Extremes e;
  for (double v : numbers) {
    if (expr.kind == K::PathProduct) acc *= v;
    else acc += v;
    e.add(v);
  }
  switch (expr.kind) {
    case K::PathAvg: return float_value(acc / static_cast<double>(numbers.size()));
    case K::PathMin: return float_value(e.min);
    case K::PathMax: return float_value(e.max);
    default: return float_value(acc);
  }
}

json::Value path_end_element(const sql::ReturnExpr& expr, Group group) {
  const json::Array* array = first_array(expr, group);
  if (array == nullptr || array->empty()) return json::Value();
  return expr.kind == K::PathFirst ? array->front() : array->back();
}

// Branches are tried in order on the first row and the first that holds wins. A missing member is
// compared as null, so a branch can still match it.
json::Value case_value(const PlainCase& c, Group group) {
  if (group.empty()) return c.else_val;
  static const json::Value kNull;
  for (const auto& [cond, result] : c.branches) {
    const json::Value* v = row_member(*group.front(), cond.var, cond.field);
    if (compare_values_op(v != nullptr ? *v : kNull, cond.op, cond.val)) return result;
  }
  return c.else_val;
}

json::Value age(const sql::ReturnExpr& expr, Group group, std::int64_t unit) {
  if (group.empty()) return json::Value();
  const json::Value* v = row_member(*group.front(), expr.var, expr.field);
  if (v == nullptr) return json::Value();
  std::optional<std::int64_t> t = parse_timestamp_value(*v);
  if (!t) return json::Value();
  // Integer division drops the fraction towards zero: 90000 seconds in units of 86400 give 1, and
  // a time less than one unit ahead gives 0.
  return json::Value((now_epoch_seconds() - *t) / unit);
}

json::Value first_row_value(const sql::ReturnExpr& expr, Group group) {
  if (group.empty()) return json::Value();
  const json::Value* v = row_member(*group.front(), expr.var, expr.field);
  return v != nullptr ? *v : json::Value();
}

json::Value path_info(const sql::ReturnExpr& expr, Group group) {
  if (group.empty()) return json::Value();
  static constexpr const char* kNames[] = {"length", "nodes", "relationships"};
  // A selector of 3 or more reads the length, which keeps the index inside the array.
  const std::string field = kNames[expr.selector < 3 ? expr.selector : 0];
  auto it = group.front()->find(expr.var);
  if (it == group.front()->end()) return json::Value();
  const json::Value* v = it->second.get(field);
  return v != nullptr ? *v : json::Value();
}

}  // namespace

// Accepts the kinds that can be answered without keeping a row; the four arithmetic ones also need
// their expression to be present.
bool RowAccumulator::supports(const sql::ReturnExpr& expr) {
  switch (expr.kind) {
    case K::CountStar:
    case K::Now:
    case K::CountDistinct: return true;
    case K::Sum:
    case K::Avg:
    case K::Min:
    case K::Max: return expr.arith.has_value();
    default: return false;
  }
}

// The count grows for every row, including those whose arithmetic falls back to 0, because it is
// the divisor of the average.
void RowAccumulator::add(const BindingRow& row) {
  ++count_;
  if (expr_->kind == K::CountDistinct) {
    if (const json::Value* v = row_member(row, expr_->var, expr_->field)) seen_.insert(compact(*v));
    return;
  }
  if (!expr_->arith) return;
  const double v = eval_agg(*expr_->arith, row);
  sum_ += v;
  if (v < min_) min_ = v;
  if (v > max_) max_ = v;
}

void RowAccumulator::add_repeated(const BindingRow& row, std::uint64_t times) {
  // Zero repeats must leave no trace: the extremes would otherwise take in a value that no row
  // carries.
  if (times == 0) return;
  count_ += times;
  if (expr_->kind == K::CountDistinct) {
    if (const json::Value* v = row_member(row, expr_->var, expr_->field)) seen_.insert(compact(*v));
    return;
  }
  if (!expr_->arith) return;
  const double v = eval_agg(*expr_->arith, row);
  const auto n = static_cast<double>(times);
  if (std::isfinite(v)) {
    // Multiplying matches repeated adding only for whole numbers and a repeat count that a double
    // holds exactly. For 0.1 taken 10 times the product is 1.0, but ten additions give
    // 0.9999999999999999.
    whole_ = whole_ && std::trunc(v) == v && static_cast<std::uint64_t>(n) == times;
    // Sizes are added without sign, so that large values cancelling each other still show how far
    // a running sum could have gone: -3 taken 4 times adds 12 here and -12 to the sum.
    magnitude_ += std::fabs(v) * n;
  }
  sum_ += v * n;
  if (v < min_) min_ = v;
  if (v > max_) max_ = v;
}

json::Value RowAccumulator::value() const {
  switch (expr_->kind) {
    case K::CountStar: return json::Value(count_);
    case K::CountDistinct: return json::Value(static_cast<std::uint64_t>(seen_.size()));
    case K::Sum: return float_value(sum_);
    case K::Avg: return count_ == 0 ? json::Value() : float_value(sum_ / static_cast<double>(count_));
    case K::Min: return float_value(min_);
    case K::Max: return float_value(max_);
    // Of the supported kinds only NOW() gets here, so the clock is read when the value is asked
    // for, not when rows are added.
    default: return eval_row_expr(*expr_, {});
  }
}

// The result points into the row and must not outlive it.
const json::Value* row_member(const BindingRow& row, const std::string& var, const std::string& field) {
  auto it = row.find(var);
  if (it == row.end()) return nullptr;
  if (field == "*" || !it->second.is_object()) return &it->second;
  return it->second.as_object().find(field);
}

// The arithmetic, CASE and text kinds dereference their optional part unchecked, so the caller
// must pass an expression that carries it. Over an empty group SUM is a zero, while AVG, MIN and
// MAX are null.
json::Value eval_row_expr(const sql::ReturnExpr& expr, Group group) {
  switch (expr.kind) {
    case K::Prop: return first_row_value(expr, group);
    case K::Var: {
      if (group.empty()) return json::Value();
      auto it = group.front()->find(expr.var);
      return it == group.front()->end() ? json::Value() : it->second;
    }
    case K::CountDistinct: return json::Value(count_distinct(expr, group));
    case K::Sum: return float_value(sum_of(*expr.arith, group));
    case K::CountStar: return json::Value(static_cast<std::uint64_t>(group.size()));
    case K::Avg:
      if (group.empty()) return json::Value();
      return float_value(sum_of(*expr.arith, group) / static_cast<double>(group.size()));
    case K::Min: return extreme_of(*expr.arith, group, true);
    case K::Max: return extreme_of(*expr.arith, group, false);
    case K::PathAvg:
    case K::PathSum:
    case K::PathMin:
    case K::PathMax:
    case K::PathProduct: return path_aggregate(expr, group);
    case K::PathFirst:
    case K::PathLast: return path_end_element(expr, group);
    case K::Case: return case_value(*expr.case_expr, group);
    case K::AgeDays: return age(expr, group, 86400);
    case K::AgeHours: return age(expr, group, 3600);
    case K::Now: return json::Value(now_epoch_seconds());
    case K::JsonArrayLength: {
      const json::Value* v = group.empty() ? nullptr : row_member(*group.front(), expr.var, expr.field);
      return v != nullptr && v->is_array() ? json::Value(static_cast<std::uint64_t>(v->as_array().size()))
                                           : json::Value();
    }
    case K::PathInfo: return path_info(expr, group);
    case K::Str:
      if (group.empty()) return json::Value();
      return json::Value(eval_str(*expr.str, *group.front()));
  }
  return json::Value();
}

void project_return_item(json::Object& out, const sql::ReturnItem& item, Group group) {
  if (item.expr.kind != K::Var) {
    out.set(item.alias, eval_row_expr(item.expr, group));
    return;
  }
  // A spread with no row, or with a variable that is not bound to an object, adds nothing at all,
  // not even a null.
  if (group.empty()) return;
  auto it = group.front()->find(item.expr.var);
  if (it == group.front()->end() || !it->second.is_object()) return;
  for (const json::Member& member : it->second.as_object()) out.set(member.name, member.value);
}

bool row_matches_conds(std::span<const sql::MatchCond> conds, const BindingRow& row) {
  for (const sql::MatchCond& cond : conds) {
    auto it = row.find(cond.var);
    if (it == row.end() || !it->second.is_object()) return false;
    const json::Value* member = it->second.as_object().find(cond.field);
    // A missing member fails the condition whatever the operator, even an inequality; this differs
    // from case_value, which compares it as null.
    if (member == nullptr) return false;
    const json::Value* right = std::get_if<json::Value>(&cond.value);
    if (right == nullptr) {
      auto ref = row.find(std::get<sql::CondRef>(cond.value).name);
      if (ref == row.end()) return false;
      right = &ref->second;
    }
    if (!compare_scalar_op(cond.op, *member, *right)) return false;
  }
  return true;
}

std::string group_key_text(const BindingRow& row, std::span<const std::pair<std::string, std::string>> pairs) {
  std::string key;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // JSON text escapes control characters, so NUL cannot occur inside a value and the parts
    // cannot run into each other.
    if (i > 0) key.push_back('\0');
    const json::Value* v = row_member(row, pairs[i].first, pairs[i].second);
    // A missing member and a stored null share one group.
    key += v != nullptr ? compact(*v) : "null";
  }
  return key;
}

// The aggregates use the same helpers as eval_row_expr and so treat empty groups alike. Every kind
// but Count needs the item's expression.
json::Value eval_with_item(const sql::WithItem& item, Group group) {
  using WK = sql::WithItem::Kind;
  switch (item.kind) {
    case WK::Expr: return group.empty() ? json::Value() : eval_arith_value(*item.expr, *group.front());
    case WK::Count: return json::Value(static_cast<std::uint64_t>(group.size()));
    case WK::Sum: return float_value(sum_of(*item.expr, group));
    case WK::Avg:
      if (group.empty()) return json::Value();
      return float_value(sum_of(*item.expr, group) / static_cast<double>(group.size()));
    case WK::Min: return extreme_of(*item.expr, group, true);
    case WK::Max: return extreme_of(*item.expr, group, false);
  }
  return json::Value();
}

// With no rows there are no groups and so no objects, even for a lone COUNT(*). With no grouping
// pairs every row has the empty key and falls into one group.
std::vector<json::Object> project_groups(std::span<const BindingRow> rows, std::span<const sql::ReturnItem> items,
                                         std::span<const std::pair<std::string, std::string>> group_by,
                                         std::vector<std::size_t>* first_rows) {
  std::vector<std::vector<const BindingRow*>> groups;
  SafeHashMap<std::string, std::size_t> index;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The number offered is the next free place in groups, so a fresh key must append a group
    // before the lookup below. Keys a, b, a give groups of rows {0, 2} and {1}, and first_rows
    // receives 0 and 1.
    auto [it, fresh] = index.try_emplace(group_key_text(rows[r], group_by), groups.size());
    if (fresh) {
      groups.emplace_back();
      if (first_rows != nullptr) first_rows->push_back(r);
    }
    groups[it->second].push_back(&rows[r]);
  }
  std::vector<json::Object> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    json::Object obj;
    for (const sql::ReturnItem& item : items) project_return_item(obj, item, group);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace varnoke::graph
