// `_key` equalities on a labelled MATCH start (a query's, a WITH stage's, a shortest path's ends)
// answered by looking the members up, by the rule collection scans use (exec/key_lookup.h): a
// node's `_key` is its document's own `_key`, so the members that may hold a key are the node of the
// slug the label and key make and the members the key census lists as odd. The equality still tests
// each of them. (A hop's node has no such route: its label restricts nothing, and no lookup lists
// every node holding a key.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/node_id.h"
#include "sql/match_query.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

// The value a `_key` equality with a literal fixes: a node passing it holds that value as its `_key`.
// nullptr for any other condition.
const json::Value* fixed_key(const sql::MatchCond& cond);

// The `_key` value a condition of `conds` on `var` fixes; nullptr when none does.
const json::Value* fixed_key(std::span<const sql::MatchCond> conds, std::string_view var);

// The members of the collection that may hold `key` as `_key`, each as often as the collection lists
// it, in member order. None when looking them up is not cheaper than listing the members.
std::optional<std::vector<NodeId>> members_keyed(const Database& db, std::uint64_t collection, const json::Value& key);

// The nodes of a start set that `key` may leave as the start node's `_key`: members_keyed for a
// collection start; none for any other start or without a key. The conditions still test them.
std::optional<std::vector<NodeId>> keyed_starts(const Database& db, const sql::StartSet& start, const json::Value* key);

// The `_key` value an equality among `conds` fixes for the start node `var`, unless a pattern element
// binds `var` again (a condition then reads that element's node); nullptr otherwise.
const json::Value* start_key(std::span<const sql::MatchCond> conds, const std::optional<std::string>& var,
                             std::span<const sql::PatternElem> patterns);

}  // namespace varnoke::graph
