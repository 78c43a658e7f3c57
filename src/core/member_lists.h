// Upkeep of collection member lists, where each node is listed once.
#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/node_data.h"

namespace varnoke {

// Drops the node from the list. The last-written nodes sit at the end, so the search runs backwards.
inline void erase_member(std::vector<NodeId>& members, NodeId id) {
  auto it = std::find(members.rbegin(), members.rend(), id);
  if (it != members.rend()) members.erase(std::next(it).base());
}

}  // namespace varnoke
