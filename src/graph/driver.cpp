#include "graph/driver.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "common/hash.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/score_steps.h"
#include "exec/search_steps.h"
#include "exec/stable_sort.h"
#include "exec/vector_steps.h"
#include "graph/binding.h"
#include "graph/candidates.h"
#include "graph/count_shortcuts.h"
#include "graph/match.h"
#include "graph/match_route.h"
#include "graph/order.h"
#include "graph/row_exprs.h"
#include "plan/value_order.h"
#include "sql/sql_error.h"

namespace varnoke::graph {

namespace {

constexpr std::string_view kOrderKey = "__order_key__";
constexpr std::string_view kRowKey = "__pp_key__";
constexpr std::string_view kRowPath = "__pp_path__";

// Start nodes of the graph form: those passing the route's start conditions, the first `limit` of
// them.
std::vector<NodeId> graph_starts(const Database& db, const sql::MatchQuery& q, const MatchRoute& route) {
  std::vector<NodeId> starts;
  if (route.start_conds.empty()) {
    starts = resolve_start_set(db, q.start);
  } else {
    std::optional<StartCandidates> indexed;
    if (match_shortcuts_enabled()) indexed = indexed_starts(db, q, route.start_conds);
    starts = starts_passing(db, q.start, route.start_conds, std::move(indexed));
  }
  if (q.limit && starts.size() > *q.limit) starts.resize(*q.limit);
  return starts;
}

class GraphOutput {
 public:
  explicit GraphOutput(const Database& db) : db_(db) {}

  void node(NodeId id) {
    std::string slug = node_slug(db_, id);
    if (slug.empty() || !emitted_.insert(slug).second) return;
    json::Object obj;
    obj.set("collection", json::Value(std::string(NodeModel::collection_of_slug(slug))));
    obj.set("key", json::Value(std::string(NodeModel::key_of_slug(slug))));
    std::optional<json::Value> payload = db_.node_payload_value(id);
    obj.set("payload", payload ? std::move(*payload) : json::Value());
    obj.set("slug", json::Value(std::move(slug)));
    nodes_.emplace_back(std::move(obj));
  }

  void edge(json::Value rel) {
    auto text = [&](const char* name) { return rel.get(name)->as_string(); };
    if (!edge_keys_.insert({text("from"), text("to"), text("type")}).second) return;
    json::Object obj;
    obj.set("attrs", *rel.get("attrs"));
    obj.set("from", json::Value(text("from")));
    obj.set("to", json::Value(text("to")));
    obj.set("type", json::Value(text("type")));
    edges_.emplace_back(std::move(obj));
  }

  json::Object finish() {
    json::Object obj;
    obj.set("edges", json::Value(std::move(edges_)));
    obj.set("nodes", json::Value(std::move(nodes_)));
    return obj;
  }

 private:
  const Database& db_;
  SafeHashSet<std::string> emitted_;
  SafeHashSet<std::tuple<std::string, std::string, std::string>> edge_keys_;
  json::Array nodes_;
  json::Array edges_;
};

// The edges and end nodes of the matches the row form binds.
json::Object graph_form(const Database& db, const sql::MatchQuery& q) {
  GraphOutput out(db);
  const MatchRoute route = choose_graph_route(db, q);
  const std::vector<NodeId> starts = graph_starts(db, q, route);
  ExpansionBudget budget;
  for (const PathRow& row : matched_paths(db, q, route, starts, budget)) {
    if (q.patterns.empty()) out.node(row.start);
    for (NodeId id : row.path_nodes) out.node(id);
    std::size_t k = 0;
    for (std::size_t i = 0; i < q.patterns.size() && i < row.path_end.size(); ++i) {
      for (; k < row.path_end[i] && k + 1 < row.path_nodes.size(); ++k) {
        out.edge(relationship_object(db, row.path_nodes[k], row.path_nodes[k + 1], q.patterns[i]));
      }
    }
  }
  return out.finish();
}

// The output column ORDER BY sorts on; adds the hidden column when no item projects var.field.
std::string sort_key_name(sql::MatchQuery& q, const std::string& column, bool& hidden) {
  const std::size_t dot = column.find('.');
  if (dot == std::string::npos) return column;
  const std::string var = column.substr(0, dot), field = column.substr(dot + 1);
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == sql::ReturnExpr::Kind::Prop && item.expr.var == var && item.expr.field == field) {
      return item.alias;
    }
  }
  sql::ReturnExpr expr;
  expr.var = var;
  expr.field = field;
  q.items.push_back(sql::ReturnItem{std::move(expr), std::string(kOrderKey)});
  hidden = true;
  return std::string(kOrderKey);
}

// Adds the hidden item that names each row's node for a score ordering: the node list of the row's
// path (a hidden path variable when the query has none), whose last slug is the last pattern
// node's. A document's own `_key` may name another node, or the node may lie outside the label's
// collection: the slug is the node's. False when there is no pattern node or the item's name is taken.
bool add_row_key(sql::MatchQuery& q) {
  if (q.patterns.empty()) return false;
  for (const sql::ReturnItem& item : q.items) {
    if (item.alias == kRowKey) return false;
  }
  if (!q.path_var) q.path_var = std::string(kRowPath);
  sql::ReturnExpr expr;
  expr.kind = sql::ReturnExpr::Kind::PathInfo;
  expr.var = *q.path_var;
  expr.selector = 1;  // the slugs of the path's nodes
  q.items.push_back(sql::ReturnItem{std::move(expr), std::string(kRowKey)});
  return true;
}

// The row's node: the last node of the row's path.
NodeId row_node(const json::Object& obj) {
  const json::Value* key = obj.find(kRowKey);
  if (key == nullptr || !key->is_array() || key->as_array().empty() || !key->as_array().back().is_string()) return 0;
  return seahash(key->as_array().back().as_string());
}

// Stable, by the expression's value per row, its BM25 terms read from `bm25_indexes`; a NaN value
// follows every number.
void sort_by_score(const Database& db, std::vector<json::Object>& objects, const ScoreExpr& expr, bool ascending,
                   std::span<const Bm25FieldIndex> bm25_indexes) {
  Bm25PairSet pairs;
  collect_bm25_refs(expr, pairs);
  VectorTermSet terms;
  collect_vector_refs(expr, terms);
  const Bm25ScoreMap bm25 = bm25_score_maps(bm25_indexes, pairs);
  const VectorScoreMap vectors = vector_score_maps(db, terms, {}, true);
  const SearchScores indexes(db);
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const NodeId node = row_node(objects[i]);
    std::optional<json::Value> payload = node == 0 ? std::nullopt : db.node_payload_value(node);
    const json::Value document = payload ? std::move(*payload) : json::Value();
    scored.emplace_back(eval_score_expr(expr, node, document, indexes, bm25, vectors), i);
  }
  stable_sort_by_score(
      scored, [](const auto& s) { return s.first; }, ascending);
  std::vector<json::Object> sorted;
  sorted.reserve(objects.size());
  for (const auto& entry : scored) sorted.push_back(std::move(objects[entry.second]));
  objects = std::move(sorted);
}

// What the driver does to the finished rows of a query with DISTINCT or an ordering, and the query
// it runs for them: without its LIMIT and ordering, with the hidden columns they read.
struct PostProcess {
  sql::MatchQuery query;
  std::optional<std::uint64_t> limit;
  std::optional<std::pair<std::string, bool>> order;
  std::optional<std::pair<ScoreExpr, bool>> score_order;
  std::vector<Bm25FieldIndex> score_bm25;  // the BM25 indexes of the score order's terms
  bool row_key = false;
  bool hidden = false;
  std::string key;
  std::optional<TopRows> top;
};

PostProcess post_process(const Database& db, sql::MatchQuery q) {
  PostProcess p;
  p.limit = std::exchange(q.limit, std::nullopt);
  p.order = std::exchange(q.order_by, std::nullopt);
  p.score_order = std::exchange(q.order_by_score, std::nullopt);
  if (p.score_order) {
    check_query_vectors(db, p.score_order->first);  // before any row is made, so rows or none alike
    Bm25PairSet pairs;
    collect_bm25_refs(p.score_order->first, pairs);
    p.score_bm25 = choose_bm25_indexes(db, pairs);
  }
  p.row_key = p.score_order && add_row_key(q);
  p.key = p.order && !p.score_order ? sort_key_name(q, p.order->first, p.hidden) : std::string();
  // Without DISTINCT, which drops rows before they are ordered, a route may order and cut early.
  if (p.order && !p.score_order && p.limit && !q.distinct) p.top = TopRows{p.key, p.order->second, *p.limit};
  p.query = std::move(q);
  return p;
}

bool post_processed_form(const sql::MatchQuery& query) {
  return query.order_by || query.order_by_score || query.distinct;
}

std::vector<json::Object> post_processed(const Database& db, const sql::MatchQuery& query) {
  PostProcess p = post_process(db, query);
  const sql::MatchQuery& q = p.query;
  ExpansionBudget budget;
  std::vector<json::Object> objects = execute_match(db, q, budget, p.top ? &*p.top : nullptr).objects;
  if (q.distinct) keep_distinct(objects);
  if (p.score_order) {
    sort_by_score(db, objects, p.score_order->first, p.score_order->second, p.score_bm25);
  } else if (p.order) {
    sort_objects(objects, p.key, p.order->second);
  }
  if (p.limit && objects.size() > *p.limit) objects.resize(*p.limit);
  for (json::Object& obj : objects) {
    if (p.hidden) obj.erase(kOrderKey);
    if (p.row_key) obj.erase(kRowKey);
  }
  return objects;
}

}  // namespace

std::vector<json::Object> match_objects(const Database& db, const sql::MatchQuery& query) {
  if (query.graph) {
    std::vector<json::Object> objects;
    objects.push_back(graph_form(db, query));
    return objects;
  }
  if (post_processed_form(query)) return post_processed(db, query);
  ExpansionBudget budget;
  return execute_match(db, query, budget).objects;
}

bool match_narrows_by_index(const Database& db, const sql::MatchQuery& query) {
  if (query.graph) return false;
  return post_processed_form(query) ? match_runs_narrowed(db, post_process(db, query).query)
                                    : match_runs_narrowed(db, query);
}

std::optional<std::string> match_walk_start(const Database& db, const sql::MatchQuery& query) {
  if (query.graph) return std::nullopt;
  return post_processed_form(query) ? match_turned_start(db, post_process(db, query).query)
                                    : match_turned_start(db, query);
}

std::vector<HitRow> execute_match_stages(const Database& db, const sql::MatchQuery& query) {
  std::vector<json::Object> objects = match_objects(db, query);
  std::vector<HitRow> rows(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) rows[i].value.emplace(std::move(objects[i]));
  return rows;
}

std::vector<HitRow> execute_match_union(const Database& db, std::span<const sql::MatchQuery> arms) {
  std::vector<HitRow> out;
  SafeHashSet<std::string> seen;
  for (const sql::MatchQuery& arm : arms) {
    for (HitRow& row : execute_match_stages(db, arm)) {
      const std::string key = row.value ? json::to_string(*row.value) : row.slug;
      if (seen.insert(key).second) out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace varnoke::graph
