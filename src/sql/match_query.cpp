/*
 * Answers questions about which variables a compiled MATCH query reads, without changing it. Two
 * recursive walkers search arithmetic and string trees for a name, and the projection item test
 * picks the walker or field that suits the item's kind. The path variable test then applies that
 * item test to the edge variables of long hops, along with conditions, grouping and ordering.
 * Names are compared exactly, including case.
 */
#include "sql/match_query.h"

#include <algorithm>

namespace varnoke::sql {

// The path kinds, such as PathSum and PathAvg, fall to the default and do not count as aggregates.
bool ReturnExpr::is_aggregate() const {
  switch (kind) {
    case Kind::CountDistinct:
    case Kind::Sum:
    case Kind::CountStar:
    case Kind::Avg:
    case Kind::Min:
    case Kind::Max: return true;
    default: return false;
  }
}

// The field plays no part, so a bare name stored as Prop {name, "*"} matches too. Each alternative
// has its own overload, and a new one without a match stops the build at std::visit.
bool arith_refs_var(const ArithExpr& expr, std::string_view var) {
  struct Visitor {
    std::string_view var;
    bool operator()(const ArithExpr::Prop& e) const { return e.var == var; }
    bool operator()(const ArithExpr::Var& e) const { return e.name == var; }
    bool operator()(const ArithExpr::Num&) const { return false; }
    bool operator()(const ArithExpr::Mul& e) const { return both(*e.left, *e.right); }
    bool operator()(const ArithExpr::Add& e) const { return both(*e.left, *e.right); }
    bool operator()(const ArithExpr::Sub& e) const { return both(*e.left, *e.right); }
    bool operator()(const ArithExpr::Div& e) const { return both(*e.left, *e.right); }
    bool both(const ArithExpr& a, const ArithExpr& b) const { return arith_refs_var(a, var) || arith_refs_var(b, var); }
  };
  return std::visit(Visitor{var}, expr.v);
}

namespace {

// Recurses through str_expr_refs_var for nested parts; an empty list gives false.
bool any_refs(const std::vector<StrExpr>& parts, std::string_view var) {
  return std::any_of(parts.begin(), parts.end(), [&](const StrExpr& part) { return str_expr_refs_var(part, var); });
}

}  // namespace

bool str_expr_refs_var(const StrExpr& expr, std::string_view var) {
  struct Visitor {
    std::string_view var;
    bool operator()(const StrExpr::Prop& e) const { return e.var == var; }
    bool operator()(const StrExpr::Lit&) const { return false; }
    bool operator()(const StrExpr::Concat& e) const { return any_refs(e.parts, var); }
    bool operator()(const StrExpr::ConcatWs& e) const { return any_refs(e.parts, var); }
    bool operator()(const StrExpr::Lower& e) const { return str_expr_refs_var(*e.inner, var); }
    bool operator()(const StrExpr::Coalesce& e) const { return any_refs(e.parts, var); }
  };
  return std::visit(Visitor{var}, expr.v);
}

bool return_item_refs_var(const ReturnItem& item, std::string_view var) {
  const ReturnExpr& e = item.expr;
  using K = ReturnExpr::Kind;
  switch (e.kind) {
    case K::Sum:
    case K::Avg:
    case K::Min:
    // An aggregate without an argument tree reads no variable, and the test also guards the
    // dereference.
    case K::Max: return e.arith && arith_refs_var(*e.arith, var);
    case K::CountStar:
    case K::Now: return false;
    case K::Case:
      return e.case_expr && std::any_of(e.case_expr->branches.begin(), e.case_expr->branches.end(),
                                        [&](const auto& branch) { return branch.first.var == var; });
    case K::Str: return e.str && str_expr_refs_var(*e.str, var);
    // Covers the kinds that keep their variable in `var`. A new kind that keeps it elsewhere needs
    // its own case above.
    default: return e.var == var;
  }
}

bool cond_on_start_only(const MatchQuery& query, const MatchCond& cond) {
  if (!query.start_var || cond.var != *query.start_var || !std::holds_alternative<json::Value>(cond.value)) {
    return false;
  }
  // The start name may recur in the chain, as in `(a)-->(b)-->(a)`. A condition on `a` then
  // concerns a hop's target as well, so the result is false.
  return std::none_of(query.patterns.begin(), query.patterns.end(),
                      [&](const PatternElem& elem) { return elem.variable == cond.var; });
}

bool query_uses_path_vars(const MatchQuery& query) {
  std::vector<std::string_view> names;
  for (const PatternElem& elem : query.patterns) {
    // A hop whose upper bound is 1 is not variable-length, so its edge variable is left out. The
    // collected views point into `query`, which outlives them.
    if (elem.max_hops >= 2 && elem.edge_variable) names.push_back(*elem.edge_variable);
  }
  for (std::string_view name : names) {
    for (const ReturnItem& item : query.items) {
      if (return_item_refs_var(item, name)) return true;
    }
    for (const MatchCond& cond : query.conds) {
      if (cond.var == name) return true;
    }
    if (query.group_by) {
      for (const auto& pair : *query.group_by) {
        if (pair.first == name) return true;
      }
    }
    // Compares the part before the first dot: `r.weight` is tested as `r`. Without a dot, find
    // returns npos and substr keeps the whole column name.
    if (query.order_by && std::string_view(query.order_by->first).substr(0, query.order_by->first.find('.')) == name) {
      return true;
    }
  }
  return false;
}

}  // namespace varnoke::sql
