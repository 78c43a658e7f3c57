// Conditions on `_key` (equality, IN, and OR of such) answered by looking the keys up instead of
// testing every member: a member whose slug is the collection's name, '/' and its `_key` is the
// node of that slug's id, and the few others (core/key_census.h) are tested too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;
struct Step;

// The `_key` texts that bound the step: a member passing it has one of them as `_key` unless its
// `_key` is no string. None when the step is not such a condition (`_key` = value, `_key` IN (…),
// OR of branches each holding one).
std::optional<std::vector<std::string_view>> keys_bounding(const Step& step);

// The members of the collection that may have one of `keys` as `_key`, in member order, each as
// often as the collection lists it: the members of those slugs and the odd members. None when
// looking them up would not be cheaper than listing the members.
std::optional<std::vector<NodeId>> key_lookup_members(const Database& db, std::uint64_t collection,
                                                      std::span<const std::string_view> keys);

}  // namespace varnoke
