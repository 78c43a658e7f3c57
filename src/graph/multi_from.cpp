// Queries over several FROM items: each item's binding rows, their cross product under a budget,
// the conditions over the joined rows, projection, ordering and limit.
#include <algorithm>

#include "core/database.h"
#include "graph/binding.h"
#include "graph/match.h"
#include "graph/order.h"
#include "graph/row_exprs.h"
#include "graph/shortest.h"

namespace varnoke::graph {

namespace {

constexpr std::string_view kOrderKey = "__order_key__";

bool is_named(const std::string& var) { return var.rfind("__", 0) != 0; }

sql::ReturnItem whole_variable(const std::string& var) {
  sql::ReturnItem item;
  item.expr.kind = sql::ReturnExpr::Kind::Prop;
  item.expr.var = var;
  item.expr.field.push_back('*');
  item.alias = var;
  return item;
}

// The pattern's rows with every named node and edge variable bound, through the MATCH executor.
std::vector<BindingRow> match_item_rows(const Database& db, sql::MatchQuery q) {
  if (q.start_var && is_named(*q.start_var)) q.items.push_back(whole_variable(*q.start_var));
  for (const sql::PatternElem& elem : q.patterns) {
    if (is_named(elem.variable)) q.items.push_back(whole_variable(elem.variable));
    if (elem.edge_variable && is_named(*elem.edge_variable)) q.items.push_back(whole_variable(*elem.edge_variable));
  }
  ExpansionBudget budget;
  std::vector<BindingRow> rows;
  for (json::Object& obj : execute_match(db, q, budget).objects) {
    BindingRow row;
    for (auto& [name, value] : obj) row[name] = std::move(value);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<BindingRow> collection_rows(const Database& db, const sql::FromItem::Collection& item) {
  const IdListView members = db.collection_members_of(item.collection);
  std::vector<NodeId> ids(members.ids().begin(), members.ids().end());
  const NodeValues values = load_node_values(db, ids);
  std::vector<BindingRow> rows;
  for (NodeId id : ids) {
    auto it = values.find(id);
    if (it == values.end()) continue;
    BindingRow row;
    row[item.alias] = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<BindingRow> item_rows(const Database& db, const sql::FromItem& item) {
  if (const auto* match = std::get_if<sql::FromItem::Match>(&item.v)) return match_item_rows(db, match->query);
  if (const auto* shortest = std::get_if<sql::FromItem::Shortest>(&item.v)) {
    std::optional<BindingRow> row = execute_shortest(db, shortest->query);
    if (!row) return {};
    return {std::move(*row)};
  }
  return collection_rows(db, std::get<sql::FromItem::Collection>(item.v));
}

std::vector<BindingRow> cross_product(const std::vector<BindingRow>& left, const std::vector<BindingRow>& right,
                                      ExpansionBudget& budget) {
  // Charged before anything is built, so a refused product costs nothing.
  budget.spend(std::uint64_t{left.size()} * right.size());
  std::vector<BindingRow> out;
  out.reserve(left.size() * right.size());
  for (const BindingRow& a : left) {
    for (const BindingRow& b : right) {
      BindingRow joined = a;
      for (const auto& [name, value] : b) joined[name] = value;
      out.push_back(std::move(joined));
    }
  }
  return out;
}

// The member of the result objects to sort by: an item's alias for `v.f` when an item projects it,
// else a hidden member read from the joined row.
std::string order_member(const sql::MultiFromQuery& q, std::span<const BindingRow> rows, std::vector<json::Object>& objects) {
  const std::string& key = *q.order_by;
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) return key;
  const std::string var = key.substr(0, dot);
  const std::string field = key.substr(dot + 1);
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == sql::ReturnExpr::Kind::Prop && item.expr.var == var && item.expr.field == field) return item.alias;
  }
  if (objects.size() != rows.size()) return key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value* value = row_member(rows[i], var, field);
    if (value != nullptr) objects[i].set(std::string(kOrderKey), *value);
  }
  return std::string(kOrderKey);
}

}  // namespace

std::vector<HitRow> execute_multi_from(const Database& db, const sql::MultiFromQuery& q) {
  ExpansionBudget budget("FROM product", "rows", "narrow the FROM items or add item conditions");
  std::vector<BindingRow> rows{BindingRow{}};
  for (const sql::FromItem& item : q.from) {
    rows = cross_product(rows, item_rows(db, item), budget);
    if (rows.empty()) break;
  }
  std::erase_if(rows, [&](const BindingRow& row) { return !row_matches_conds(q.conds, row); });
  sql::MatchQuery projection;
  projection.items = q.items;
  std::vector<json::Object> objects = project_match_rows(projection, rows);
  if (q.order_by) {
    const std::string member = order_member(q, rows, objects);
    sort_objects(objects, member, q.ascending);
    if (member == kOrderKey) {
      for (json::Object& obj : objects) obj.erase(kOrderKey);
    }
  }
  if (q.limit && objects.size() > *q.limit) objects.resize(*q.limit);
  std::vector<HitRow> out;
  out.reserve(objects.size());
  for (json::Object& obj : objects) out.push_back(HitRow{std::string(), json::Value(std::move(obj)), 0, std::nullopt});
  return out;
}

}  // namespace varnoke::graph
