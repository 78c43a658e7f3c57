// Ordered indexes narrowing the rows a MATCH condition tests on node values, and that test.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/flat_table.h"
#include "graph/expand.h"
#include "graph/match_route.h"
#include "sql/match_query.h"

namespace varnoke {
class MemberReader;
}

namespace varnoke::graph {

// Drops the rows whose node, in a collection whose ordered index the condition's route names, is
// not among the ids that index gives for the condition. Those ids hold every node of the collection
// whose value passes the condition, so a dropped row would fail its value test too; the kept rows
// still need it. Nodes of other collections are left to the value test, and so are all nodes of a
// collection while the index would list many more ids than the rows met so far (a range over most
// of a large collection for a few rows). Rows may come a batch at a time: each condition's index
// ids are made once, when first needed and small enough beside the rows met so far, for every
// later batch. Notes position 0 in an open IndexUseTrace when some index narrows.
class IndexNarrowing {
 public:
  IndexNarrowing(const Database& db, std::span<const CondRoute> conds);
  ~IndexNarrowing();
  IndexNarrowing(const IndexNarrowing&) = delete;
  IndexNarrowing& operator=(const IndexNarrowing&) = delete;
  void narrow(std::vector<PathRow>& rows);

 private:
  struct Sets;
  std::unique_ptr<Sets> sets_;  // none when no index narrows
};

// The nodes of `ids` that pass every condition (each with a literal value), reading only the
// members the conditions name; a node without a readable payload passes none.
FlatSet<NodeId> nodes_passing(const Database& db, std::span<const sql::MatchCond* const> conds,
                              std::span<const NodeId> ids);

// The start nodes an index or the key route gives, in member order: a few more than pass, never
// fewer. `decided` is the condition they all pass already (the `_key` equality the key route
// answered), which the tests below skip; nullptr when each still needs every condition.
struct StartCandidates {
  std::vector<NodeId> ids;
  const sql::MatchCond* decided = nullptr;
};

// The ids the query's start collection's ordered index gives for the route's start conditions, or
// without one the members a `_key` equality among them leaves (graph/key_route.h). None when no
// condition has an index that can tell and no key route serves. Costs the ids found, not the
// collection.
std::optional<StartCandidates> indexed_starts(const Database& db, const sql::MatchQuery& q,
                                              std::span<const CondRoute> conds);

// The start nodes that pass the route's start conditions, in the start set's order: `indexed` (what
// indexed_starts gave) or else the whole start set, each tested once on the members the conditions
// it has not passed yet read, as the binding rows would test it.
std::vector<NodeId> starts_passing(const Database& db, const sql::StartSet& start, std::span<const CondRoute> conds,
                                   std::optional<StartCandidates> indexed);

// The route's start conditions but `decided` tested on one node at a time, reading only the members
// they name: for a walk that stops once it has its rows.
class StartTest {
 public:
  StartTest(const Database& db, std::span<const CondRoute> conds, const sql::MatchCond* decided);
  ~StartTest();
  StartTest(const StartTest&) = delete;
  StartTest& operator=(const StartTest&) = delete;
  bool passes(NodeId id);

 private:
  std::vector<const sql::MatchCond*> conds_;
  std::vector<std::size_t> member_of_;  // per condition, the index of its member in `names_`
  std::vector<std::string> names_;
  std::unique_ptr<MemberReader> reader_;
};

}  // namespace varnoke::graph
