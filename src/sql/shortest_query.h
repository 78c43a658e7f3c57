// The compiled forms of SELECT ... FROM MATCH SHORTEST and of SELECT over several FROM items.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/match_query.h"

namespace varnoke::sql {

enum class PathQuantifier : std::uint8_t { Any, All, None, Single };

// QUANTIFIER(n IN nodes(path_var) WHERE n.field op value).
struct PathPredicate {
  PathQuantifier quantifier = PathQuantifier::Any;
  std::string path_var;
  std::string field;
  json::Value value;
  CondOp op = CondOp::Eq;
  bool operator==(const PathPredicate&) const = default;
};

// An end of a shortest path: without a label the slug names the node; with one the end may be
// every member of the label whose `_key` equals the key (a member's own `_key` need not be its
// slug's), and the slug serves the warning for none.
struct PathEnd {
  std::string slug;
  std::uint64_t collection = 0;  // the label's hash; 0 without a label
  json::Value key;
  bool operator==(const PathEnd&) const = default;
};

struct ShortestQuery {
  PathEnd start;
  PathEnd end;
  std::string start_var;
  std::string end_var;
  std::optional<std::string> path_var;
  std::vector<ReturnItem> items;
  std::vector<PathPredicate> predicates;
  std::optional<std::string> order_by;
  bool ascending = true;
  std::optional<std::uint64_t> limit;
  // The hop's edge type (0: any) and its largest hop count; `-[r]->` is one hop, `-[r*]->` unbounded.
  std::uint64_t edge_type = 0;
  std::uint32_t max_hops = std::numeric_limits<std::uint32_t>::max();
  // Equalities on the two end nodes other than their `_key`.
  std::vector<MatchCond> conds;
  bool operator==(const ShortestQuery&) const = default;
};

struct FromItem {
  struct Match {
    MatchQuery query;
    bool operator==(const Match&) const = default;
  };
  struct Shortest {
    ShortestQuery query;
    bool operator==(const Shortest&) const = default;
  };
  struct Collection {
    std::string alias;
    std::uint64_t collection = 0;
    bool operator==(const Collection&) const = default;
  };
  std::variant<Match, Shortest, Collection> v;
  bool operator==(const FromItem&) const = default;
};

struct MultiFromQuery {
  std::vector<ReturnItem> items;
  std::vector<FromItem> from;
  std::vector<MatchCond> conds;
  std::optional<std::string> order_by;
  bool ascending = true;
  std::optional<std::uint64_t> limit;
  bool operator==(const MultiFromQuery&) const = default;
};

}  // namespace varnoke::sql
