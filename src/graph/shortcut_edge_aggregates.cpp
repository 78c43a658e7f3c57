// The EdgeAggregates counting shortcut: aggregates of a single hop's edge variable, folded edge by
// edge without binding the nodes.
#include <string>
#include <vector>

#include "graph/binding.h"
#include "graph/row_exprs.h"
#include "graph/shortcut_answers.h"

namespace varnoke::graph {

namespace {

// Leaves of the arithmetic: numbers and members of `var` only.
bool arith_reads_only(const ArithExpr& expr, const std::string& var) {
  return every_member_leaf(expr, [&](const ArithExpr::Prop& prop) { return prop.var == var; });
}

}  // namespace

// Aggregates of the edge variable of one single hop (beside COUNT(*) and NOW()), without grouping
// and with conditions on the start node alone: the rows need the edges' metadata only, never a node's
// value.
bool edge_aggregate(const sql::MatchQuery& q) {
  using K = sql::ReturnExpr::Kind;
  if (q.group_by || q.patterns.size() != 1 || !q.filters.empty() || q.distinct || q.path_var || q.items.empty() ||
      (q.limit && *q.limit == 0)) {
    return false;
  }
  const sql::PatternElem& elem = q.patterns.front();
  if (!elem.edge_variable || elem.min_hops != 1 || elem.max_hops != 1 || *elem.edge_variable == elem.variable ||
      (q.start_var && *elem.edge_variable == *q.start_var)) {
    return false;
  }
  bool edge_read = false;
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == K::CountStar || item.expr.kind == K::Now) continue;
    if (item.expr.kind == K::CountDistinct || !RowAccumulator::supports(item.expr) ||
        !arith_reads_only(*item.expr.arith, *elem.edge_variable)) {
      return false;
    }
    edge_read = true;
  }
  return edge_read && conds_on_start_only(q);
}

// Each walked edge, in the order of the expansion, feeds the accumulators as the row binding only
// the edge variable.
MatchResult edge_aggregates(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                            ExpansionBudget& budget) {
  ExpandOptions options;
  options.record_edges = true;
  const std::vector<PathRow> rows = expand_pattern(db, starts, q.patterns, options, budget);
  std::vector<RowAccumulator> accumulators;
  accumulators.reserve(q.items.size());
  for (const sql::ReturnItem& item : q.items) accumulators.emplace_back(item.expr);
  BindingRow row;
  json::Value& edge = row[*q.patterns.front().edge_variable];
  for (const PathRow& path : rows) {
    edge = path.edges.empty() ? json::Value(json::Object{}) : edge_object(db, path.edges.front());
    for (RowAccumulator& accumulator : accumulators) accumulator.add(row);
  }
  json::Object obj;
  for (std::size_t i = 0; i < q.items.size(); ++i) obj.set(q.items[i].alias, accumulators[i].value());
  MatchResult result;
  result.objects.push_back(std::move(obj));
  return result;
}

}  // namespace varnoke::graph
