// MATCH queries with WITH stages, and queries without pattern elements: everything works on binding
// rows; each stage projects the rows onto its items (grouping when it aggregates) and may match a
// further chain from one of its variables. A row carries the node each node variable is bound to, so
// that a stage starts from that node itself: a document's own `_key` or `_collection` may name
// another node, or none.
#include <algorithm>
#include <string_view>

#include "absl/container/inlined_vector.h"

#include "common/safe_hash.h"
#include "core/database.h"
#include "graph/binding.h"
#include "graph/key_route.h"
#include "graph/match.h"
#include "graph/row_exprs.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

using sql::MatchCond;
using sql::MatchQuery;
using sql::MatchStage;

// The node each node variable of a row is bound to: a few short names, held in place.
class RowNodes {
 public:
  const NodeId* find(std::string_view name) const {
    const std::size_t at = index_of(name);
    return at == nodes_.size() ? nullptr : &nodes_[at].second;
  }
  void set(std::string_view name, NodeId id) {
    const std::size_t at = index_of(name);
    if (at == nodes_.size()) {
      nodes_.emplace_back(std::string(name), id);
    } else {
      nodes_[at].second = id;
    }
  }
  void erase(std::string_view name) {
    const std::size_t at = index_of(name);
    if (at != nodes_.size()) nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The nodes a walk's elements reached, a later element of the same variable last.
  void set_walk(const PathRow& path, std::span<const sql::PatternElem> elements) {
    for (std::size_t i = 0; i < elements.size() && i < path.targets.size(); ++i)
      set(elements[i].variable, path.targets[i]);
  }

 private:
  std::size_t index_of(std::string_view name) const {
    std::size_t at = 0;
    while (at < nodes_.size() && nodes_[at].first != name) ++at;
    return at;
  }

  absl::InlinedVector<std::pair<std::string, NodeId>, 4> nodes_;
};

struct StageRow {
  BindingRow values;
  RowNodes nodes;
};

void keep_matching(std::span<const MatchCond> conds, std::vector<StageRow>& rows) {
  if (!conds.empty()) std::erase_if(rows, [&](const StageRow& row) { return !row_matches_conds(conds, row.values); });
}

std::vector<StageRow> first_rows(const Database& db, const MatchQuery& q, std::span<const Bm25FieldIndex> filter_bm25,
                                 ExpansionBudget& budget) {
  std::optional<std::vector<NodeId>> keyed =
      keyed_starts(db, q.start, start_key(q.conds, q.start_var, q.patterns), q.start_key_slug);
  std::vector<NodeId> starts = keyed ? std::move(*keyed) : resolve_start_set(db, q.start);
  std::vector<StageRow> rows;
  if (q.patterns.empty()) {
    const MatchFilters check(db, q.filters, filter_bm25);
    std::erase_if(starts, [&](NodeId id) { return !check.passes(id); });
    NodeValues values = load_node_values(db, starts);
    for (NodeId id : starts) {
      auto it = values.find(id);
      if (it == values.end()) continue;
      budget.spend();
      StageRow row;
      if (q.start_var) {
        row.values[*q.start_var] = it->second;
        row.nodes.set(*q.start_var, id);
      }
      rows.push_back(std::move(row));
    }
  } else {
    ExpandOptions options;
    options.record_paths = q.path_var.has_value() || sql::query_uses_path_vars(q);
    options.record_edges = true;
    std::vector<PathRow> paths = expand_pattern(db, starts, q.patterns, options, budget);
    apply_match_filters(db, q.filters, filter_bm25, paths);
    BindOptions bind;
    bind.start_var = q.start_var;
    bind.path_var = q.path_var;
    bind.edges_wanted = true;
    std::vector<BindingRow> bound = build_binding_rows(db, paths, q.patterns, bind);
    rows.reserve(bound.size());
    for (std::size_t r = 0; r < bound.size(); ++r) {
      StageRow& row = rows.emplace_back(StageRow{std::move(bound[r]), {}});
      if (q.start_var) row.nodes.set(*q.start_var, paths[r].start);
      row.nodes.set_walk(paths[r], q.patterns);
    }
  }
  keep_matching(q.conds, rows);
  return rows;
}

// The node a WITH item carries: that of the node variable it names whole.
const NodeId* carried_node(const sql::WithItem& item, const StageRow& row) {
  if (item.kind != sql::WithItem::Kind::Expr) return nullptr;
  const auto* var = std::get_if<ArithExpr::Var>(&item.expr->v);
  if (var == nullptr) return nullptr;
  return row.nodes.find(var->name);
}

// The WITH items of a row: each item's value, and the node of an item that names a node variable.
StageRow with_row(const MatchStage& stage, const StageRow& first, Group group) {
  StageRow next;
  for (const sql::WithItem& item : stage.items) {
    next.values[item.name] = eval_with_item(item, group);
    next.nodes.erase(item.name);  // a later item of the same name replaces the node too
    if (const NodeId* node = carried_node(item, first)) next.nodes.set(item.name, *node);
  }
  return next;
}

std::vector<StageRow> with_projection(const MatchStage& stage, std::vector<StageRow> rows) {
  const bool plain = std::all_of(stage.items.begin(), stage.items.end(),
                                 [](const sql::WithItem& i) { return i.kind == sql::WithItem::Kind::Expr; });
  if (plain) {
    for (StageRow& row : rows) {
      const BindingRow* one[] = {&row.values};
      row = with_row(stage, row, one);
    }
    return rows;
  }
  // A node groups by itself: two nodes whose documents read alike are two groups.
  std::vector<std::vector<const BindingRow*>> groups;
  std::vector<const StageRow*> firsts;
  SafeHashMap<std::string, std::size_t> index;
  for (const StageRow& row : rows) {
    std::string key;
    bool first = true;
    for (const sql::WithItem& item : stage.items) {
      if (item.kind != sql::WithItem::Kind::Expr) continue;
      if (!first) key.push_back('\0');
      const NodeId* node = carried_node(item, row);
      key += node ? "#" + std::to_string(*node) : json::to_string(eval_arith_value(*item.expr, row.values));
      first = false;
    }
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) {
      groups.emplace_back();
      firsts.push_back(&row);
    }
    groups[it->second].push_back(&row.values);
  }
  std::vector<StageRow> out;
  out.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) out.push_back(with_row(stage, *firsts[g], groups[g]));
  return out;
}

// A stage walks depth first with a stack: the hops before the last are taken back last first, the
// last hop's edges in order. The expansion gives rows grouped by the walk before the last hop, in
// edge order; reversing those groups gives the stack's order.
void stack_order(std::vector<PathRow>& rows) {
  auto same_walk = [](const PathRow& a, const PathRow& b) {
    return std::equal(a.targets.begin(), a.targets.end() - 1, b.targets.begin(), b.targets.end() - 1);
  };
  std::vector<PathRow> out;
  out.reserve(rows.size());
  std::size_t end = rows.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && same_walk(rows[begin - 1], rows[end - 1])) --begin;
    for (std::size_t i = begin; i < end; ++i) out.push_back(std::move(rows[i]));
    end = begin;
  }
  rows = std::move(out);
}

// A variable the row binds starts the stage from the node it carries; a value that is no node
// starts nothing.
std::vector<StageRow> stage_successors(const Database& db, const MatchStage& stage, const StageRow& row,
                                       ExpansionBudget& budget) {
  std::vector<NodeId> starts;
  if (stage.var && row.values.contains(*stage.var)) {
    if (const NodeId* node = row.nodes.find(*stage.var)) starts.push_back(*node);
  } else {
    // The conditions on the stage's variable test its start node, whatever its patterns bind.
    std::optional<std::vector<NodeId>> keyed = keyed_starts(db, stage.start, start_key(stage.conds, stage.var, {}));
    starts = keyed ? std::move(*keyed) : resolve_start_set(db, stage.start);
  }
  std::vector<MatchCond> on_start, on_rest;
  for (const MatchCond& cond : stage.conds) (stage.var && cond.var == *stage.var ? on_start : on_rest).push_back(cond);
  NodeValues values = load_node_values(db, starts);
  std::vector<StageRow> out;
  for (NodeId id : starts) {
    auto it = values.find(id);
    if (it == values.end()) continue;
    StageRow base = row;
    if (stage.var) {
      base.values[*stage.var] = it->second;
      base.nodes.set(*stage.var, id);
    }
    if (!row_matches_conds(on_start, base.values)) continue;
    if (stage.patterns.empty()) {
      budget.spend();
      if (row_matches_conds(on_rest, base.values)) out.push_back(std::move(base));
      continue;
    }
    ExpandOptions options;
    options.record_edges = true;
    const NodeId one[] = {id};
    std::vector<PathRow> paths = expand_pattern(db, one, stage.patterns, options, budget);
    const bool single_hops = std::all_of(stage.patterns.begin(), stage.patterns.end(),
                                         [](const sql::PatternElem& e) { return e.max_hops == 1; });
    if (single_hops) stack_order(paths);
    BindOptions bind;
    bind.edges_wanted = true;
    std::vector<BindingRow> walks = build_binding_rows(db, paths, stage.patterns, bind);
    for (std::size_t w = 0; w < walks.size(); ++w) {
      StageRow next = base;
      for (auto& [name, value] : walks[w]) next.values[name] = std::move(value);
      next.nodes.set_walk(paths[w], stage.patterns);
      if (row_matches_conds(on_rest, next.values)) out.push_back(std::move(next));
    }
  }
  return out;
}

std::vector<StageRow> run_stage(const Database& db, const MatchStage& stage, std::vector<StageRow> rows,
                                ExpansionBudget& budget) {
  rows = with_projection(stage, std::move(rows));
  if (stage.patterns.empty() && !stage.var) return rows;
  std::vector<StageRow> out;
  for (const StageRow& row : rows) {
    for (StageRow& next : stage_successors(db, stage, row, budget)) out.push_back(std::move(next));
  }
  return out;
}

}  // namespace

MatchResult execute_stages(const Database& db, const MatchQuery& q, std::span<const Bm25FieldIndex> filter_bm25,
                           ExpansionBudget& budget) {
  std::vector<StageRow> rows = first_rows(db, q, filter_bm25, budget);
  if (q.stages) {
    for (const MatchStage& stage : *q.stages) {
      if (rows.empty()) break;
      rows = run_stage(db, stage, std::move(rows), budget);
    }
  }
  std::vector<BindingRow> bound;
  bound.reserve(rows.size());
  for (StageRow& row : rows) bound.push_back(std::move(row.values));
  MatchResult result{project_match_rows(q, bound)};
  if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
  return result;
}

}  // namespace varnoke::graph
