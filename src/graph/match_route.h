// The route of a MATCH query, chosen before it runs: a counting shortcut in place of binding rows,
// how the pattern is expanded (from the starts, or from a target its label and `_key` fix, through
// that node's incoming edges), and whether the ordered indexes of the nodes' collections narrow the
// nodes that conditions test. The executor follows the route and chooses nothing itself.
#pragma once

#include <string>

#include "graph/count_shortcuts.h"
#include "sql/match_query.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

struct MatchRoute {
  MatchShortcut shortcut = MatchShortcut::None;
  const std::string* target_key = nullptr;  // borrowed from the query's conditions
  bool index_narrowing = false;
};

MatchRoute choose_match_route(const Database& db, const sql::MatchQuery& query);

}  // namespace varnoke::graph
