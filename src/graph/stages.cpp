// MATCH queries with WITH stages, and queries without pattern elements: everything works on binding
// rows; each stage projects the rows onto its items (grouping when it aggregates) and may match a
// further chain from one of its variables.
#include <algorithm>

#include "common/hash.h"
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

std::vector<BindingRow> first_rows(const Database& db, const MatchQuery& q, std::span<const Bm25FieldIndex> filter_bm25,
                                   ExpansionBudget& budget) {
  std::optional<std::vector<NodeId>> keyed =
      keyed_starts(db, q.start, start_key(q.conds, q.start_var, q.patterns), q.start_key_slug);
  std::vector<NodeId> starts = keyed ? std::move(*keyed) : resolve_start_set(db, q.start);
  std::vector<BindingRow> rows;
  if (q.patterns.empty()) {
    const MatchFilters check(db, q.filters, filter_bm25);
    std::erase_if(starts, [&](NodeId id) { return !check.passes(id); });
    NodeValues values = load_node_values(db, starts);
    for (NodeId id : starts) {
      auto it = values.find(id);
      if (it == values.end()) continue;
      budget.spend();
      BindingRow row;
      if (q.start_var) row[*q.start_var] = it->second;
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
    rows = build_binding_rows(db, paths, q.patterns, bind);
  }
  if (!q.conds.empty()) std::erase_if(rows, [&](const BindingRow& row) { return !row_matches_conds(q.conds, row); });
  return rows;
}

std::vector<BindingRow> with_projection(const MatchStage& stage, std::vector<BindingRow> rows) {
  const bool plain = std::all_of(stage.items.begin(), stage.items.end(),
                                 [](const sql::WithItem& i) { return i.kind == sql::WithItem::Kind::Expr; });
  if (plain) {
    for (BindingRow& row : rows) {
      BindingRow next;
      for (const sql::WithItem& item : stage.items) next[item.name] = eval_arith_value(*item.expr, row);
      row = std::move(next);
    }
    return rows;
  }
  std::vector<std::vector<const BindingRow*>> groups;
  SafeHashMap<std::string, std::size_t> index;
  for (const BindingRow& row : rows) {
    std::string key;
    bool first = true;
    for (const sql::WithItem& item : stage.items) {
      if (item.kind != sql::WithItem::Kind::Expr) continue;
      if (!first) key.push_back('\0');
      key += json::to_string(eval_arith_value(*item.expr, row));
      first = false;
    }
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&row);
  }
  std::vector<BindingRow> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    BindingRow next;
    for (const sql::WithItem& item : stage.items) next[item.name] = eval_with_item(item, group);
    out.push_back(std::move(next));
  }
  return out;
}

// The node a bound value names through its "_collection" and "_key".
std::optional<NodeId> named_node(const json::Value& value) {
  const json::Value* collection = value.get("_collection");
  const json::Value* key = value.get("_key");
  if (collection == nullptr || key == nullptr || !collection->is_string() || !key->is_string()) return std::nullopt;
  return seahash(collection->as_string() + "/" + key->as_string());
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

std::vector<BindingRow> stage_successors(const Database& db, const MatchStage& stage, const BindingRow& row,
                                         ExpansionBudget& budget) {
  std::vector<NodeId> starts;
  const auto bound = stage.var ? row.find(*stage.var) : row.end();
  if (bound != row.end()) {
    if (std::optional<NodeId> id = named_node(bound->second)) starts.push_back(*id);
  } else {
    // The conditions on the stage's variable test its start node, whatever its patterns bind.
    std::optional<std::vector<NodeId>> keyed = keyed_starts(db, stage.start, start_key(stage.conds, stage.var, {}));
    starts = keyed ? std::move(*keyed) : resolve_start_set(db, stage.start);
  }
  std::vector<MatchCond> on_start, on_rest;
  for (const MatchCond& cond : stage.conds) (stage.var && cond.var == *stage.var ? on_start : on_rest).push_back(cond);
  NodeValues values = load_node_values(db, starts);
  std::vector<BindingRow> out;
  for (NodeId id : starts) {
    auto it = values.find(id);
    if (it == values.end()) continue;
    BindingRow base = row;
    if (stage.var) base[*stage.var] = it->second;
    if (!row_matches_conds(on_start, base)) continue;
    if (stage.patterns.empty()) {
      budget.spend();
      if (row_matches_conds(on_rest, base)) out.push_back(std::move(base));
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
    for (BindingRow& walk : build_binding_rows(db, paths, stage.patterns, bind)) {
      BindingRow next = base;
      for (auto& [name, value] : walk) next[name] = std::move(value);
      if (row_matches_conds(on_rest, next)) out.push_back(std::move(next));
    }
  }
  return out;
}

std::vector<BindingRow> run_stage(const Database& db, const MatchStage& stage, std::vector<BindingRow> rows,
                                  ExpansionBudget& budget) {
  rows = with_projection(stage, std::move(rows));
  if (stage.patterns.empty() && !stage.var) return rows;
  std::vector<BindingRow> out;
  for (const BindingRow& row : rows) {
    for (BindingRow& next : stage_successors(db, stage, row, budget)) out.push_back(std::move(next));
  }
  return out;
}

}  // namespace

MatchResult execute_stages(const Database& db, const MatchQuery& q, std::span<const Bm25FieldIndex> filter_bm25,
                           ExpansionBudget& budget) {
  std::vector<BindingRow> rows = first_rows(db, q, filter_bm25, budget);
  if (q.stages) {
    for (const MatchStage& stage : *q.stages) {
      if (rows.empty()) break;
      rows = run_stage(db, stage, std::move(rows), budget);
    }
  }
  MatchResult result{project_match_rows(q, rows)};
  if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
  return result;
}

}  // namespace varnoke::graph
