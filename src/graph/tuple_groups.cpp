/*
 * Groups matched paths in two steps, so that documents are loaded and group keys built per
 * distinct node tuple, not per path. The variables the query reads are checked first, and one that
 * is not a plain node ends the attempt with none. Each path then shrinks to the ids of those
 * variables' nodes, and equal tuples are counted. Only then are the nodes' values loaded, tuples
 * with the same group key merged and their counts added up. Variables, positions and tuple slots
 * share one index order throughout.
 */
#include "graph/tuple_groups.h"

#include <algorithm>

#include "graph/binding.h"
#include "graph/row_exprs.h"

namespace varnoke::graph {

namespace {

using K = sql::ReturnExpr::Kind;

// Where a tuple takes the start node rather than a target.
constexpr std::size_t kStart = static_cast<std::size_t>(-1);

// A name that a pattern element binds as well is read from that element's target, so `pos` wins
// over the start node.
bool is_start(const sql::MatchQuery& q, const VariablePositions& pos, const std::string& var) {
  return q.start_var && *q.start_var == var && !pos.contains(var);
}

// The variables the grouping reads, each once, in first-read order; none when it reads anything
// but the values of the start node and the pattern nodes.
std::optional<std::vector<std::string>> grouped_variables(const sql::MatchQuery& q, const VariablePositions& pos) {
  std::vector<std::string> vars;
  auto add = [&](const std::string& var) {
    // The path variable and edge variables are refused even when a node has the same name, since a
    // node id cannot stand for their values.
    if ((!pos.contains(var) && !is_start(q, pos, var)) || (q.path_var && *q.path_var == var)) return false;
    for (const sql::PatternElem& elem : q.patterns) {
      if (elem.edge_variable == var) return false;
    }
    if (std::find(vars.begin(), vars.end(), var) == vars.end()) vars.push_back(var);
    return true;
  };
  for (const auto& pair : *q.group_by) {
    if (!add(pair.first)) return std::nullopt;
  }
  for (const sql::ReturnItem& item : q.items) {
    // These two read no variable, so they add no slot to the tuple.
    if (item.expr.kind == K::CountStar || item.expr.kind == K::Now) continue;
    if ((item.expr.kind != K::Prop && item.expr.kind != K::Var) || !add(item.expr.var)) return std::nullopt;
  }
  return vars;
}

struct CountedTuples {
  std::vector<std::vector<NodeId>> tuples;  // in first-occurrence order
  std::vector<std::uint64_t> counts;
};

// Paths with node ids (1,7), (1,8), (1,7) give the tuples (1,7) and (1,8) with counts 2 and 1.
// When `at` is empty, all rows share the one empty tuple.
CountedTuples count_tuples(std::span<const PathRow> rows, std::span<const std::size_t> at) {
  CountedTuples counted;
  SafeHashMap<std::vector<NodeId>, std::size_t> index;
  std::vector<NodeId> tuple(at.size());
  for (const PathRow& row : rows) {
    for (std::size_t i = 0; i < at.size(); ++i) tuple[i] = at[i] == kStart ? row.start : row.targets[at[i]];
    auto it = index.find(tuple);
    if (it == index.end()) {
      index.emplace(tuple, counted.tuples.size());
      counted.tuples.push_back(tuple);
      counted.counts.push_back(1);
    } else {
      ++counted.counts[it->second];
    }
  }
  return counted;
}

}  // namespace

std::optional<std::vector<json::Object>> project_node_tuple_groups(const Database& db, const sql::MatchQuery& q,
                                                                   const VariablePositions& pos,
                                                                   std::span<const PathRow> rows) {
  // `grouped_variables` dereferences `group_by`, so this test has to come first.
  if (!q.group_by) return std::nullopt;
  const std::optional<std::vector<std::string>> vars = grouped_variables(q, pos);
  if (!vars) return std::nullopt;
  std::vector<std::size_t> at;
  for (const std::string& var : *vars) at.push_back(is_start(q, pos, var) ? kStart : pos.at(var));
  const CountedTuples counted = count_tuples(rows, at);
  std::vector<NodeId> ids;
  for (const std::vector<NodeId>& tuple : counted.tuples) ids.insert(ids.end(), tuple.begin(), tuple.end());
  const NodeValues values = load_node_values(db, std::move(ids));
  static const json::Value kNull;
  std::vector<BindingRow> firsts;  // each group's first tuple, bound
  std::vector<std::uint64_t> counts;
  SafeHashMap<std::string, std::size_t> groups;
  for (std::size_t t = 0; t < counted.tuples.size(); ++t) {
    BindingRow row;
    for (std::size_t i = 0; i < vars->size(); ++i) {
      auto it = values.find(counted.tuples[t][i]);
      // A node without loaded values binds null, so its paths still count.
      row.emplace((*vars)[i], it != values.end() ? it->second : kNull);
    }
    // Different nodes can give the same key: tuples counted 2 and 1 that agree on the grouped
    // values become one group of 3.
    auto [it, fresh] = groups.try_emplace(group_key_text(row, *q.group_by), firsts.size());
    if (fresh) {
      firsts.push_back(std::move(row));
      counts.push_back(counted.counts[t]);
    } else {
      counts[it->second] += counted.counts[t];
    }
  }
  std::vector<json::Object> out;
  out.reserve(firsts.size());
  for (std::size_t g = 0; g < firsts.size(); ++g) {
    const BindingRow* one[] = {&firsts[g]};
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) {
      // The group is passed on as a single row, which does not show how many paths it stands for,
      // so the count comes from `counts`.
      if (item.expr.kind == K::CountStar) {
        obj.set(item.alias, json::Value(counts[g]));
      } else {
        project_return_item(obj, item, one);
      }
    }
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace varnoke::graph
