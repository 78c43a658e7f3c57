#include "graph/match_route.h"

#include "core/database.h"
#include "graph/expand.h"

namespace varnoke::graph {

MatchRoute choose_match_route(const Database& db, const sql::MatchQuery& q) {
  MatchRoute route;
  route.shortcut = match_shortcut(q);
  if (route.shortcut != MatchShortcut::None) return route;
  route.target_key = keyed_target(q.patterns, q.conds);
  route.index_narrowing = match_shortcuts_enabled() && db.indexes.has_btrees();
  return route;
}

}  // namespace varnoke::graph
