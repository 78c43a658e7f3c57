// When the key order of an ordered index may stand in for the general Sort of a collection's
// members: the general sort orders absent values first, and compares an explicit null or values of
// two different kinds as equal, so only some indexes list their members in exactly its order.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/index_probes.h"

namespace varnoke {

class Database;

// True when walking `index` (of `collection`, keyed by `field`) in key order, each key's ids in
// stored order, lists the collection's members as a stable Sort on `field` would: every member is
// listed (no array or object values), the non-null keys are all of one kind, and every id under the
// Null key lacks the field rather than holding null. Reads the payloads of the Null key's ids only.
bool index_order_is_exact(const Database& db, std::uint64_t collection, OrderedIndexRef index, std::string_view field);

}  // namespace varnoke
