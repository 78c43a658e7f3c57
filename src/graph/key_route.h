// `_key` equalities on a labelled MATCH start (a query's, a WITH stage's, a shortest path's ends)
// answered by looking the members up, by the rule collection scans use (exec/key_lookup.h): a
// node's `_key` is its document's own `_key`, so the members holding a key are the node of the slug
// the label and key make, unless the key census lists it as odd, and the odd members whose `_key`
// is the key. Only the odd members' payloads are read: the rest hold their slug's key. A hop's label
// restricts nothing: the nodes a hop reaches are tested by SlugKeyTest, which reads the payloads of
// odd members only, and a single hop's starts are narrowed to those next to a holder of the key
// where every node lies in a collection (hop_key_starts).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/flat_table.h"
#include "common/node_id.h"
#include "core/key_census.h"
#include "sql/match_query.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

// Whether the condition is a `_key` equality with a literal: a node passing it holds that value as
// its `_key`.
bool fixes_key(const sql::MatchCond& cond);

// The members of the collection passing `keyed` (a condition fixes_key holds for), each as often as
// the collection lists it, in member order. `slug_node`, when given, is the id of the slug the
// collection's name and the key (a text) make, which is found otherwise. None when the key census
// lists too many odd members to tell, or the collection has no name.
std::optional<std::vector<NodeId>> members_keyed(const Database& db, std::uint64_t collection,
                                                 const sql::MatchCond& keyed,
                                                 std::optional<NodeId> slug_node = std::nullopt);

// The nodes of a start set passing `keyed`: members_keyed for a collection start (`slug_node` as
// there); none for any other start or without a condition.
std::optional<std::vector<NodeId>> keyed_starts(const Database& db, const sql::StartSet& start,
                                                const sql::MatchCond* keyed,
                                                std::optional<NodeId> slug_node = std::nullopt);

// The `_key` equality among `conds` on the start node `var`, unless a pattern element binds `var`
// again (a condition then reads that element's node); nullptr otherwise.
const sql::MatchCond* start_key(std::span<const sql::MatchCond> conds, const std::optional<std::string>& var,
                                std::span<const sql::PatternElem> patterns);

// The starts of a single-hop query whose end node has a `_key` equality that can reach a node
// holding the key, in member order: the rows the whole start collection gives, less those whose end
// fails the equality. Every node lies in a named collection, so the holders are the members_keyed
// of each collection; the hop is walked back from them. None for another shape, where a node lies
// in no collection, or where a census to take would cost more than the walk it saves.
std::optional<std::vector<NodeId>> hop_key_starts(const Database& db, const sql::MatchQuery& q);

// Whether nodes pass `keyed` (a condition fixes_key holds for), told without their payloads where
// the key census of a node's collection does not list it as odd: it then holds, as a text, the key
// its slug gives under the collection's name. None for the other nodes (odd, in no collection, or in
// one whose census is too long to be listed), whose payloads tell. A census not held yet is taken
// only when `nodes`, the number of nodes to be tested, is a fair share of the collection: the pass
// reads every member.
class SlugKeyTest {
 public:
  SlugKeyTest(const Database& db, const sql::MatchCond& keyed, std::size_t nodes);
  std::optional<bool> passes(NodeId id);

 private:
  const KeyCensus::OddSet* odd_of(std::string_view collection);

  const Database& db_;
  const json::Value& key_;
  std::size_t nodes_;
  FlatMap<std::uint64_t, const KeyCensus::OddSet*> odd_;  // per collection hash; null: none to use
};

}  // namespace varnoke::graph
