// Conditions on `_key` or `_id` (equality, IN, and OR of such) answered by looking the nodes up
// instead of testing every member: a member whose slug is the collection's name, '/' and its `_key`
// is the node of that slug's id, a member whose `_id` is its slug the node of that `_id`'s id, and
// the few others (core/key_census.h) are tested too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/node_id.h"
#include "core/key_census.h"

namespace varnoke {

class Database;
struct Step;

// The `_key` and `_id` texts that bound a step: a member passing it has one of `keys` as `_key`
// (unless its `_key` is no string) or one of `ids` as `_id` (unless its `_id` is no string).
// Each list is there when some condition on its member bounds the step (a list may be empty: a
// condition on numbers keeps only members whose `_key` or `_id` is no string).
struct SlugTexts {
  std::optional<std::vector<std::string_view>> keys;
  std::optional<std::vector<std::string_view>> ids;
  std::size_t size() const { return (keys ? keys->size() : 0) + (ids ? ids->size() : 0); }
};

// The texts that bound the step; none when the step is not such a condition (`_key` or `_id` =
// value, IN (…), OR of branches each holding one).
std::optional<SlugTexts> slugs_bounding(const Step& step);

// Whether looking the members up may cost less than listing them, as far as it is told without the
// census of odd members: the collection has a name its slugs are cut by (none holding '/' where
// `_key` bounds), and the texts are few against its members.
bool slug_lookup_may_pay(const Database& db, std::uint64_t collection, const SlugTexts& texts);

// Where slug_lookup_may_pay: the members of the collection that may have one of `texts` as `_key`
// or `_id`, in member order, each as often as the collection lists it: the members of those slugs
// and the odd members. None when the odd members are too many to be worth listing (the census is
// taken when first needed).
std::optional<std::vector<NodeId>> slug_lookup_members(const Database& db, std::uint64_t collection,
                                                       const SlugTexts& texts);

// The members of the collection that a lookup by `member` cannot find (core/key_census.h), the
// census taken when first needed; null when the collection has no name or they are too many to be
// listed. Every other member is the node of the slug its `_key` (under the collection's name) or
// its `_id` makes.
const KeyCensus::OddSet* odd_members(const Database& db, std::uint64_t collection, SlugMember member);

}  // namespace varnoke
