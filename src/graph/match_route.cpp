#include "graph/match_route.h"

#include <algorithm>

#include "core/database.h"
#include "graph/expand.h"

namespace varnoke::graph {

namespace {

// A null, array or object literal: the index cannot tell (the Null key also holds nodes without the
// field, and no index holds arrays or objects).
bool index_tells(const json::Value& literal) { return literal.is_bool() || literal.is_number() || literal.is_string(); }

std::vector<CollectionIndex> field_indexes(const Database& db, const std::string& field) {
  std::vector<CollectionIndex> out;
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
    if (key.second != field) return;
    if (const auto index = ordered_index(db, key.first, field)) out.push_back(CollectionIndex{key.first, *index});
  });
  std::sort(out.begin(), out.end(),
            [](const CollectionIndex& a, const CollectionIndex& b) { return a.collection < b.collection; });
  return out;
}

// `graph`: the route of the graph form, which takes no shortcut and decides the start conditions on
// the start nodes also with the shortcuts off (their LIMIT counts the start nodes that pass them).
// `walk`: no shortcut, the conditions placed for the walk.
MatchRoute route_of(const Database& db, const sql::MatchQuery& q, bool graph, bool walk = false) {
  MatchRoute route;
  Bm25PairSet pairs;
  for (const sql::MatchFilter& filter : q.filters) {
    if (const auto* bm25 = std::get_if<sql::MatchFilter::Bm25>(&filter.v)) pairs.emplace(bm25->field, bm25->query);
  }
  route.filter_bm25 = choose_bm25_indexes(db, pairs);
  if (!graph && (q.stages || q.patterns.empty())) return route;
  if (!graph && !walk) route.shortcut = match_shortcut(q);
  const bool narrowing = match_shortcuts_enabled() && db.indexes().has_btrees();
  if (match_shortcuts_enabled() || graph) {
    for (const sql::MatchCond& cond : q.conds) {
      if (!sql::cond_on_start_only(q, cond)) continue;
      CondRoute placed{&cond, 0, {}};
      if (narrowing && index_tells(std::get<json::Value>(cond.value)) &&
          q.start.kind == sql::StartSet::Kind::Collection) {
        if (const auto index = ordered_index(db, q.start.id, cond.field))
          placed.indexes.push_back(CollectionIndex{q.start.id, *index});
      }
      route.start_conds.push_back(std::move(placed));
    }
  }
  if (route.shortcut != MatchShortcut::None) return route;
  for (const sql::MatchCond& cond : q.conds) {
    const auto* literal = std::get_if<json::Value>(&cond.value);
    if (literal == nullptr) continue;
    // The variable's last element, as the executor's variable positions take it.
    const auto elem = std::find_if(q.patterns.rbegin(), q.patterns.rend(),
                                   [&](const sql::PatternElem& e) { return e.variable == cond.var; });
    if (elem == q.patterns.rend()) continue;
    CondRoute placed{&cond, static_cast<std::size_t>(q.patterns.rend() - elem) - 1, {}};
    if (narrowing && index_tells(*literal)) placed.indexes = field_indexes(db, cond.field);
    route.conds.push_back(std::move(placed));
  }
  return route;
}

}  // namespace

bool MatchRoute::index_narrowing() const {
  return std::any_of(conds.begin(), conds.end(), [](const CondRoute& c) { return !c.indexes.empty(); });
}

MatchRoute choose_match_route(const Database& db, const sql::MatchQuery& q) { return route_of(db, q, false); }

MatchRoute choose_walk_route(const Database& db, const sql::MatchQuery& q) { return route_of(db, q, false, true); }

MatchRoute choose_graph_route(const Database& db, const sql::MatchQuery& q) { return route_of(db, q, true); }

}  // namespace varnoke::graph
