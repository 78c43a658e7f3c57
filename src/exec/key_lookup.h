// Conditions on `_key` or `_id` (equality, IN, and OR of such) answered by looking the nodes up
// instead of testing every member: a member whose slug is the collection's name, '/' and its `_key`
// is the node of that slug's id, a member whose `_id` is its slug the node of that `_id`'s id, and
// the few others (core/key_census.h) are tested too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"
#include "core/key_census.h"
#include "exec/member_reads.h"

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

// A census taken member by member, of any collections in any order: a lookup's pass takes one
// collection's, compaction every collection's in its pass over the payloads.
class CensusTally {
 public:
  explicit CensusTally(const Database& db);

  // A member of the collection `name` with its stored payload bytes (JSON text or packed); none
  // when it has no readable payload, which makes it odd.
  void add(std::string_view name, NodeId id, std::optional<std::string_view> stored);

  struct Taken {
    std::uint64_t collection_hash = 0;
    std::size_t members = 0;
    KeyCensus::Lists lists;
  };
  // Each collection's census, by collection hash; a list too long to be worth keeping is none.
  std::vector<Taken> take();

 private:
  MemberReader reader_;
  std::string slug_;
  absl::flat_hash_map<std::uint64_t, Taken> taken_;
  std::string last_name_;  // the collection of the last member added, whose census is `last_`
  Taken* last_ = nullptr;
};

}  // namespace varnoke
