// `_key` equalities on a labelled MATCH start (a query's, a WITH stage's, a shortest path's ends)
// answered by looking the members up, by the rule collection scans use (exec/key_lookup.h): a
// node's `_key` is its document's own `_key`, so the members holding a key are the node of the slug
// the label and key make, unless the key census lists it as odd, and the odd members whose `_key`
// is the key. Only the odd members' payloads are read: the rest hold their slug's key. (A hop's node
// has no such route: its label restricts nothing, and no lookup lists every node holding a key.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/node_id.h"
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

}  // namespace varnoke::graph
