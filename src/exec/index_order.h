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

// Visits the runs of ids in the order, each run the ids of one value in stored order: one index
// key's, but for the Null key, whose members that lack the field and whose null ones come apart,
// and a key that stands for several numbers (key_may_round), whose ids come in a run per number
// (visit_exact_runs). `key` is the run's index key and `present` false for the run of members that
// lack the field. Of the ids of those two kinds of keys only those `keep` accepts are read and
// visited; other runs hold every id of their key. Stops when `visit` returns false.
void walk_value_order(const Database& db, OrderedIndexRef index, std::string_view field, bool descending,
                      absl::FunctionRef<bool(NodeId)> keep,
                      absl::FunctionRef<bool(const ScalarKey& key, IdRange ids, bool present)> visit);

// Visits the ids of the index key `key` of `field`, which the caller holds in stored order, in runs
// of one number each: a key that stands for several numbers (key_may_round) holds integers that
// round alike, which the members' exact numbers (the kept number column) put in the value order,
// descending reversed, ids of one number in stored order; any other key is one run. Stops, false,
// when `visit` does.
bool visit_exact_runs(const Database& db, std::string_view field, const ScalarKey& key, IdRange ids, bool descending,
                      absl::FunctionRef<bool(IdRange ids)> visit);

// True when the index lists every member of the collection: none holds an array or an object there.
bool index_lists_every_member(const Database& db, std::uint64_t collection, OrderedIndexRef index);

}  // namespace varnoke
