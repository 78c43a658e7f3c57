// Where members stand in the order their collection lists them (Database::collection_members_of):
// the order a stable sort of that listing keeps among equal values, which a walk of an ordered
// index must give the ids of one key to answer as the sort does.
#pragma once

#include <cstdint>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;

// Puts `ids`, members of the collection, in the order the collection lists them.
void order_as_members(const Database& db, std::uint64_t collection_hash, std::vector<NodeId>& ids);

}  // namespace varnoke
