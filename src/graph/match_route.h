// The route of a MATCH query, chosen before it runs: a counting shortcut in place of binding rows,
// which ordered indexes narrow the nodes that conditions test, by collection, and the BM25 index each
// BM25 filter reads. The executor follows the route and chooses
// nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "graph/count_shortcuts.h"
#include "sql/match_query.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

// The ordered index on a condition's field in one collection.
struct CollectionIndex {
  std::uint64_t collection = 0;
  OrderedIndexRef index;
};

// A condition with a literal value on a pattern variable, tested on the nodes at `position` of the
// path rows, and the indexes that narrow those nodes first: one per collection with an ordered
// index on the field, when an index can tell the literal (a boolean, number or string); none
// leaves the nodes to the value test alone.
struct CondRoute {
  const sql::MatchCond* cond = nullptr;  // borrowed from the query
  std::size_t position = 0;
  std::vector<CollectionIndex> indexes;
};

struct MatchRoute {
  MatchShortcut shortcut = MatchShortcut::None;
  std::vector<CondRoute> conds;  // in the query's order; empty with a shortcut
  // The conditions with a literal on a start variable that no pattern element binds, decided on the
  // start nodes before the expansion or the shortcut (`position` unused): through the start
  // collection's ordered index on the field where it has one, which `indexes` then names, else
  // through the key route for a `_key` equality (graph/key_route.h). Empty with the switch off.
  absl::InlinedVector<CondRoute, 1> start_conds;  // mostly one: no allocation for it
  // The BM25 index of each field the BM25 filters score (WITH stages and pattern-less queries too,
  // which have no other route).
  std::vector<Bm25FieldIndex> filter_bm25;

  // Whether an ordered index narrows some condition's nodes.
  bool index_narrowing() const;
};

MatchRoute choose_match_route(const Database& db, const sql::MatchQuery& query);

// The route of the walk, for a query a shortcut gave back: as choose_match_route, without a shortcut.
MatchRoute choose_walk_route(const Database& db, const sql::MatchQuery& query);

// The route of the graph form (SELECT graph): no shortcut; the start conditions are placed also with
// the shortcuts off, since the start nodes its LIMIT counts are those that pass them.
MatchRoute choose_graph_route(const Database& db, const sql::MatchQuery& query);

}  // namespace varnoke::graph
