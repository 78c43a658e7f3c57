// Expansion of a MATCH chain from its start nodes into path rows: one row per way of walking the
// chain (variable-length hops keep every walk, with no visited set), under a fixed row budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/node_id.h"
#include "sql/match_query.h"
#include "storage/edge_store.h"

namespace varnoke {
class Database;
}

namespace varnoke::graph {

// Path rows and frontier entries one query may create before it is refused: a walk of
// `*1..100000` over a cycle, or a large product of hops, fails instead of exhausting memory.
inline constexpr std::uint64_t kExpansionBudget = 5'000'000;

// Counts the rows and frontier entries of one query; throws SqlError past kExpansionBudget, naming
// what ran over ("MATCH expansion" in "paths" unless told otherwise) and how to narrow it.
class ExpansionBudget {
 public:
  ExpansionBudget() = default;
  ExpansionBudget(std::string_view subject, std::string_view unit, std::string_view advice)
      : subject_(subject), unit_(unit), advice_(advice) {}
  void spend(std::uint64_t n = 1);

 private:
  std::uint64_t used_ = 0;
  std::string_view subject_ = "MATCH expansion";
  std::string_view unit_ = "paths";
  std::string_view advice_ = "narrow the pattern, its hop ranges or its start nodes";
};

struct PathRow {
  NodeId start = 0;
  std::vector<NodeId> targets;  // one per element
  // Edge taken by each single-hop element (neighbour 0 for a variable-length hop); filled when
  // `record_edges` is set.
  std::vector<AdjEntry> edges;
  // The start node and every node walked, when paths are recorded; `path_end[i]` is the index in
  // `path_nodes` of element i's target.
  std::vector<NodeId> path_nodes;
  std::vector<std::uint32_t> path_end;
};

struct ExpandOptions {
  std::optional<std::uint64_t> limit;  // stops the last element once this many rows exist
  bool record_paths = false;
  bool record_edges = false;
};

std::vector<PathRow> expand_pattern(const Database& db, std::span<const NodeId> start_ids,
                                    std::span<const sql::PatternElem> elements, const ExpandOptions& options,
                                    ExpansionBudget& budget);

// A single outgoing hop to a labelled target whose `_key` is fixed by an equality: walks the
// target's incoming edges instead. None when the query does not have that shape.
std::optional<std::vector<PathRow>> expand_by_target_key(const Database& db, std::span<const NodeId> start_ids,
                                                         std::span<const sql::PatternElem> elements,
                                                         std::span<const sql::MatchCond> conds, bool record_paths);

// The node ids of a start set: one existing node, a collection's members, or every node.
std::vector<NodeId> resolve_start_set(const Database& db, const sql::StartSet& start);

}  // namespace varnoke::graph
