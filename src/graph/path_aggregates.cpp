/*
 * Computes aggregates straight from path rows, or returns none when the query reads something this
 * route cannot serve. The items are checked first, which also collects the variables and fields
 * they read. The nodes at those variables' positions are then loaded together and cut to those
 * fields, and one reused binding row carries each path into the accumulators of its group. Without
 * GROUP BY there is a single group; with it, groups come out in the order their first paths
 * appear.
 */
#include "graph/path_aggregates.h"

#include <algorithm>

#include "graph/binding.h"
#include "graph/row_exprs.h"

namespace varnoke::graph {

namespace {

using K = sql::ReturnExpr::Kind;

// The (variable, field) pairs the query reads, when every one is a field of a pattern node.
class LeanReads {
 public:
  LeanReads(const sql::MatchQuery& q, const VariablePositions& pos) : q_(q), pos_(pos) {}

  // Refuses a name without a position, a whole node, the path variable and edge variables.
  // Variables and fields are kept as two separate lists without duplicates, not as pairs: reading
  // a.x and b.y records a, b and x, y, so both nodes later keep x and y where they have them.
  bool add(const std::string& var, const std::string& field) {
    if (!pos_.contains(var) || field == "*" || (q_.path_var && *q_.path_var == var)) return false;
    for (const sql::PatternElem& elem : q_.patterns) {
      if (elem.edge_variable == var) return false;
    }
    if (std::find(vars_.begin(), vars_.end(), var) == vars_.end()) vars_.push_back(var);
    if (std::find(fields_.begin(), fields_.end(), field) == fields_.end()) fields_.push_back(field);
    return true;
  }

  bool add_arith(const ArithExpr& expr) {
    return every_member_leaf(expr, [&](const ArithExpr::Prop& prop) { return add(prop.var, prop.field); });
  }

  const std::vector<std::string>& vars() const { return vars_; }
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  const sql::MatchQuery& q_;
  const VariablePositions& pos_;
  std::vector<std::string> vars_;
  std::vector<std::string> fields_;
};

bool is_aggregate(K kind) {
  return kind == K::CountStar || kind == K::CountDistinct || kind == K::Sum || kind == K::Avg || kind == K::Min ||
         kind == K::Max;
}

// False without GROUP BY, so a plain field beside an aggregate then turns the whole query away.
// The variable and the field must both match: GROUP BY a.x admits a.x but not a.y.
bool grouped_field(const sql::MatchQuery& q, const sql::ReturnExpr& expr) {
  return q.group_by &&
         std::find(q.group_by->begin(), q.group_by->end(), std::pair(expr.var, expr.field)) != q.group_by->end();
}

// Records what the item reads as a side effect. A refusal may leave `reads` partly filled, which
// is harmless because the caller gives up at once.
bool lean_item(const sql::MatchQuery& q, const sql::ReturnExpr& expr, LeanReads& reads) {
  switch (expr.kind) {
    case K::CountStar:
    case K::Now: return true;
    case K::CountDistinct: return reads.add(expr.var, expr.field);
    case K::Sum:
    case K::Avg:
    case K::Min:
    case K::Max: return expr.arith && reads.add_arith(*expr.arith);
    case K::Prop: return grouped_field(q, expr) && reads.add(expr.var, expr.field);
    default: return false;
  }
}

// A node's object cut to the fields read: each of them reads the same from either.
json::Value cut_to_fields(const json::Object& value, std::span<const std::string> fields) {
  json::Object cut;
  for (const std::string& field : fields) {
    // A field the node lacks stays absent instead of becoming null, so a lookup finds nothing in
    // the cut either.
    if (const json::Value* v = value.find(field)) cut.set(field, *v);
  }
  return json::Value(std::move(cut));
}

// `first` is the row that opened the group, and the grouped fields are projected from it. There is
// one accumulator per item, plain fields included, so that an item's index also finds its
// accumulator.
struct LeanGroup {
  BindingRow first;
  std::vector<RowAccumulator> accumulators;
};

}  // namespace

std::optional<std::vector<json::Object>> project_lean(const Database& db, const sql::MatchQuery& q,
                                                      const VariablePositions& pos, std::span<const PathRow> rows) {
  LeanReads reads(q, pos);
  // The grouping fields are recorded even when no item projects them, because the group key is
  // built from the cut nodes.
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if (!reads.add(var, field)) return std::nullopt;
    }
  }
  bool aggregates = false;
  for (const sql::ReturnItem& item : q.items) {
    if (!lean_item(q, item.expr, reads)) return std::nullopt;
    aggregates = aggregates || is_aggregate(item.expr.kind);
  }
  if (!aggregates) return std::nullopt;

  // Parallel to reads.vars(): at[i] is the path position of variable i.
  std::vector<std::size_t> at;
  for (const std::string& var : reads.vars()) at.push_back(pos.at(var));
  std::vector<NodeId> ids;
  for (const PathRow& row : rows) {
    for (std::size_t p : at) ids.push_back(row.targets[p]);
  }
  NodeValues values = load_node_values(db, std::move(ids));
  for (auto& [id, value] : values) {
    if (value.is_object()) value = cut_to_fields(value.as_object(), reads.fields());
  }

  std::vector<LeanGroup> groups;
  SafeHashMap<std::string, std::size_t> index;
  auto open_group = [&](const BindingRow& row) {
    LeanGroup& group = groups.emplace_back();
    group.first = row;
    for (const sql::ReturnItem& item : q.items) group.accumulators.emplace_back(item.expr);
  };
  // Opened before any path is read, so an ungrouped query gives one object even over no paths,
  // while a grouped one gives none.
  if (!q.group_by) open_group({});
  static const json::Value kNull;
  BindingRow row;
  for (const std::string& var : reads.vars()) row.emplace(var, json::Value());
  for (const PathRow& path : rows) {
    for (std::size_t i = 0; i < at.size(); ++i) {
      auto it = values.find(path.targets[at[i]]);
      // A node whose value was not loaded binds null, which also overwrites what the previous path
      // left in the reused row.
      row[reads.vars()[i]] = it != values.end() ? it->second : kNull;
    }
    std::size_t g = 0;
    if (q.group_by) {
      // The size before insertion is the index the new group will get, so a fresh key must open
      // its group right away. Keys p, q, p lead to groups 0, 1, 0.
      auto [it, fresh] = index.try_emplace(group_key_text(row, *q.group_by), groups.size());
      if (fresh) open_group(row);
      g = it->second;
    }
    for (RowAccumulator& accumulator : groups[g].accumulators) accumulator.add(row);
  }

  std::vector<json::Object> out;
  out.reserve(groups.size());
  for (const LeanGroup& group : groups) {
    const BindingRow* one[] = {&group.first};
    json::Object obj;
    for (std::size_t i = 0; i < q.items.size(); ++i) {
      const sql::ReturnItem& item = q.items[i];
      // Rows of one group share the grouped fields, so the first row can stand for all of them.
      if (item.expr.kind == K::Prop) {
        project_return_item(obj, item, one);
      } else {
        obj.set(item.alias, group.accumulators[i].value());
      }
    }
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace varnoke::graph
