// Path rows bound to variables: node variables to the node's payload, edge variables to the edge's
// metadata object, a path variable to {"length", "nodes", "relationships"}.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/safe_hash.h"
#include "graph/expand.h"
#include "plan/row_expr.h"

namespace varnoke::graph {

// Node payloads read once each, in payload-file order; unreadable nodes have no entry.
using NodeValues = SafeHashMap<NodeId, json::Value>;
NodeValues load_node_values(const Database& db, std::vector<NodeId> ids);

struct BindOptions {
  std::optional<std::string> start_var;
  std::optional<std::string> path_var;
  bool edges_wanted = false;
  // The path object's "relationships", an edge lookup per step: only for a query that reads them.
  bool path_relationships = true;
  // Node variables to bind; none binds every one.
  std::optional<SafeHashSet<std::string>> wanted;
};

std::vector<BindingRow> build_binding_rows(const Database& db, std::span<const PathRow> rows,
                                           std::span<const sql::PatternElem> elements, const BindOptions& options);

// The edge's metadata object, {} when it has none.
json::Value edge_object(const Database& db, const AdjEntry& entry);

// {"from", "to", "type", "attrs"} of the edge between two consecutive path nodes as the element
// walks it; the two slugs, an empty type and {} when no such edge exists.
json::Value relationship_object(const Database& db, NodeId a, NodeId b, const sql::PatternElem& elem);

// The node's slug, or the empty text when it is gone.
std::string node_slug(const Database& db, NodeId id);

}  // namespace varnoke::graph
