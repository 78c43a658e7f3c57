// The set a Collection step makes by the route the access pass chose for it: its members, the
// nearest grid entries, the ids of its ordered indexes, the members a lookup by slug finds or those
// a numeric test passes from a number column (see exec/access_path.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;
struct CollectionRoute;

// `noted_at`: the step's position in the query, where IndexUseTrace notes how a Keys route ran.
std::vector<NodeId> collection_route_ids(const Database& db, std::uint64_t collection, const CollectionRoute& route,
                                         std::size_t noted_at);

// Every member of the collection, in member order.
std::vector<NodeId> collection_members(const Database& db, std::uint64_t collection);

}  // namespace varnoke
