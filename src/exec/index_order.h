// An ordered index walked in the value order of a sort on its field (plan/value_order.h). The
// index's key order is that order for the kinds it lists, but its Null key holds both the members
// whose field is null and those that lack it, which the value order tells apart: the walk reads
// those members and gives the two apart, absent ones first ascending and last descending. Members
// whose field holds an array or an object are not listed: they follow every listed one ascending
// and precede them descending, which the caller places.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "common/node_id.h"
#include "core/index_probes.h"

namespace varnoke {

class Database;

// Visits the runs of ids in the order, each run the ids of one index key in stored order; `key` is
// the run's index key and `present` false for the run of members that lack the field. Of the Null
// key's ids only those `keep` accepts are read and visited; other runs hold every id of their key.
// Stops when `visit` returns false.
void walk_value_order(const Database& db, OrderedIndexRef index, std::string_view field, bool descending,
                      absl::FunctionRef<bool(NodeId)> keep,
                      absl::FunctionRef<bool(const ScalarKey& key, IdRange ids, bool present)> visit);

// True when the index lists every member of the collection: none holds an array or an object there.
bool index_lists_every_member(const Database& db, std::uint64_t collection, OrderedIndexRef index);

}  // namespace varnoke
