// DROP TABLE c: every node of the collection (with its edges, vectors and index entries), its
// ordered indexes and its declared schema; the one change a `drop_table` entry applies, when the
// statement runs and at replay.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;

// The ids of the collection's members, those a paged handle serves from its files included.
std::vector<NodeId> collection_member_ids(const Database& db, std::string_view collection);

// The removal itself; logs nothing and fails only when memory runs out, after which `*changed`
// (when given) says whether anything was removed. Returns the number of nodes removed.
std::uint64_t drop_table(Database& db, std::string_view collection, bool* changed = nullptr);

// DROP TABLE as the statement runs it: the entry is logged, then drop_table applies it. When memory
// runs out, nothing dropped, the entry goes too; dropped in part, the log holds the whole drop,
// which a reopen carries out, and the handle takes no further change. `changed` as drop_table's.
std::uint64_t logged_drop_table(Database& db, std::string_view collection, bool& changed);

}  // namespace varnoke
