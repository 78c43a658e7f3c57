// Queries over several FROM items: each item's binding rows, their cross product under a budget
// (walked, never built), the conditions over the joined rows, projection, ordering and limit.
#include <algorithm>
#include <span>

#include "common/safe_hash.h"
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

// The query a MATCH item runs: its pattern with every named node and edge variable projected.
sql::MatchQuery item_query(sql::MatchQuery q) {
  if (q.start_var && is_named(*q.start_var)) q.items.push_back(whole_variable(*q.start_var));
  for (const sql::PatternElem& elem : q.patterns) {
    if (is_named(elem.variable)) q.items.push_back(whole_variable(elem.variable));
    if (elem.edge_variable && is_named(*elem.edge_variable)) q.items.push_back(whole_variable(*elem.edge_variable));
  }
  return q;
}

// The pattern's rows with every named node and edge variable bound, through the MATCH executor.
std::vector<BindingRow> match_item_rows(const Database& db, const sql::MatchQuery& item) {
  const sql::MatchQuery q = item_query(item);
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
  NodeValues values = load_node_values(db, ids);
  std::vector<BindingRow> rows;
  for (NodeId id : ids) {
    auto it = values.find(id);
    if (it == values.end()) continue;
    BindingRow row;
    row[item.alias] = std::move(it->second);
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

// The product of the items' rows, walked row by row without building it: the first item varies
// slowest. Each product row binds only the names the query reads, taken from the last item that
// binds the name, as if the items' rows had been merged one after another.
class ProductRows {
 public:
  ProductRows(std::vector<std::vector<BindingRow>> items, std::span<const std::string> names)
      : items_(std::move(items)), at_(items_.size(), 0) {
    for (const std::string& name : names) {
      std::vector<std::size_t> binders;
      for (std::size_t k = items_.size(); k-- > 0;) {
        const bool binds =
            std::any_of(items_[k].begin(), items_[k].end(), [&](const BindingRow& row) { return row.contains(name); });
        if (binds) binders.push_back(k);
      }
      names_.emplace_back(name, std::move(binders));
    }
    done_ = std::any_of(items_.begin(), items_.end(), [](const auto& rows) { return rows.empty(); });
  }

  // The number of product rows (the caller has charged it to the budget, so it fits).
  std::uint64_t size() const {
    std::uint64_t n = 1;
    for (const auto& rows : items_) n *= rows.size();
    return n;
  }

  // The current row into `row`, then a step to the next; false past the last row.
  bool next(BindingRow& row) {
    if (done_) return false;
    row.clear();
    for (const auto& [name, binders] : names_) {
      for (std::size_t k : binders) {
        const BindingRow& from = items_[k][at_[k]];
        if (auto it = from.find(name); it != from.end()) {
          row.emplace(name, it->second);
          break;
        }
      }
    }
    advance();
    return true;
  }

 private:
  void advance() {
    for (std::size_t k = items_.size(); k-- > 0;) {
      if (++at_[k] < items_[k].size()) return;
      at_[k] = 0;
    }
    done_ = true;
  }

  std::vector<std::vector<BindingRow>> items_;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> names_;
  std::vector<std::size_t> at_;
  bool done_ = false;
};

// Each item's rows, the product charged to the budget item by item before any row of it exists;
// items after one without rows are not run.
std::vector<std::vector<BindingRow>> from_item_rows(const Database& db, const sql::MultiFromQuery& q) {
  ExpansionBudget budget("FROM product", "rows", "narrow the FROM items or add item conditions");
  std::vector<std::vector<BindingRow>> items;
  items.reserve(q.from.size());
  std::uint64_t product = 1;
  for (const sql::FromItem& item : q.from) {
    items.push_back(item_rows(db, item));
    product *= items.back().size();
    budget.spend(product);
    if (product == 0) break;
  }
  return items;
}

// The names the conditions, the items and the ORDER BY read.
std::vector<std::string> read_names(const sql::MultiFromQuery& q, std::span<const std::vector<BindingRow>> items) {
  SafeHashSet<std::string> bound;
  for (const auto& rows : items) {
    for (const BindingRow& row : rows) {
      for (const auto& entry : row) bound.insert(entry.first);
    }
  }
  std::vector<std::string> names;
  for (const std::string& name : bound) {
    bool read = std::any_of(q.items.begin(), q.items.end(),
                            [&](const sql::ReturnItem& item) { return return_item_refs_var(item, name); });
    read = read || std::any_of(q.conds.begin(), q.conds.end(), [&](const sql::MatchCond& c) {
             const auto* ref = std::get_if<sql::CondRef>(&c.value);
             return c.var == name || (ref != nullptr && ref->name == name);
           });
    read = read || (q.order_by && q.order_by->substr(0, q.order_by->find('.')) == name);
    if (read) names.push_back(name);
  }
  return names;
}

bool counts_rows_only(const sql::MultiFromQuery& q) {
  return !q.items.empty() && std::all_of(q.items.begin(), q.items.end(), [](const sql::ReturnItem& item) {
    return item.expr.kind == sql::ReturnExpr::Kind::CountStar;
  });
}

bool aggregates(const sql::MultiFromQuery& q) {
  return std::any_of(q.items.begin(), q.items.end(),
                     [](const sql::ReturnItem& item) { return item.expr.is_aggregate(); });
}

// The member of the result objects to sort by: an item's alias for `v.f` when an item projects it,
// else a hidden member read from the joined row.
std::string order_member(const sql::MultiFromQuery& q, std::span<const BindingRow> rows,
                         std::vector<json::Object>& objects) {
  const std::string& key = *q.order_by;
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) return key;
  const std::string var = key.substr(0, dot);
  const std::string field = key.substr(dot + 1);
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == sql::ReturnExpr::Kind::Prop && item.expr.var == var && item.expr.field == field)
      return item.alias;
  }
  if (objects.size() != rows.size()) return key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value* value = row_member(rows[i], var, field);
    if (value != nullptr) objects[i].set(std::string(kOrderKey), *value);
  }
  return std::string(kOrderKey);
}

}  // namespace

bool multi_from_narrows_by_index(const Database& db, const sql::MultiFromQuery& q) {
  return std::any_of(q.from.begin(), q.from.end(), [&](const sql::FromItem& item) {
    const auto* match = std::get_if<sql::FromItem::Match>(&item.v);
    return match != nullptr && match_runs_narrowed(db, item_query(match->query));
  });
}

std::vector<HitRow> execute_multi_from(const Database& db, const sql::MultiFromQuery& q) {
  std::vector<std::vector<BindingRow>> items = from_item_rows(db, q);
  const std::vector<std::string> names = read_names(q, items);
  ProductRows product(std::move(items), names);
  sql::MatchQuery projection;
  projection.items = q.items;
  std::vector<json::Object> objects;
  BindingRow row;
  if (counts_rows_only(q)) {
    // COUNT(*) alone: the product's size, or the rows that pass, without keeping any.
    std::uint64_t n = 0;
    if (q.conds.empty()) {
      n = product.next(row) ? product.size() : 0;
    } else {
      while (product.next(row)) n += row_matches_conds(q.conds, row) ? 1 : 0;
    }
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) obj.set(item.alias, json::Value(n));
    objects.push_back(std::move(obj));
  } else if (!aggregates(q) && !q.order_by) {
    // Rows in product order: projected one by one, and no further once the limit is reached.
    while ((!q.limit || objects.size() < *q.limit) && product.next(row)) {
      if (!row_matches_conds(q.conds, row)) continue;
      std::vector<json::Object> one = project_match_rows(projection, std::span<const BindingRow>(&row, 1));
      for (json::Object& obj : one) objects.push_back(std::move(obj));
    }
  } else {
    std::vector<BindingRow> rows;
    while (product.next(row)) {
      if (row_matches_conds(q.conds, row)) rows.push_back(std::move(row));
    }
    objects = project_match_rows(projection, rows);
    if (q.order_by) {
      const std::string member = order_member(q, rows, objects);
      sort_objects(objects, member, q.ascending);
      if (member == kOrderKey) {
        for (json::Object& obj : objects) obj.erase(kOrderKey);
      }
    }
  }
  if (q.limit && objects.size() > *q.limit) objects.resize(*q.limit);
  std::vector<HitRow> out;
  out.reserve(objects.size());
  for (json::Object& obj : objects) out.push_back(HitRow{std::string(), json::Value(std::move(obj)), 0, std::nullopt});
  return out;
}

}  // namespace varnoke::graph
