// Which members of a collection a lookup by slug cannot find, per member it looks up by: for
// `_key`, a member whose slug is the collection's name, '/' and its `_key` (a string) is the node
// of that slug's id; for `_id`, a member whose `_id` is its slug. Any other one (a `_key` or `_id`
// of its own, of another kind, or for `_key` a slug outside the collection's name) is odd and
// listed here, per collection, as a pass over the members found them. A put that may make an odd
// member forgets its collection's list; loads and clears forget every list. Ids of a list that are
// no longer members or no longer odd stay until then: readers test every id they take from it.
// Callers serialise access (the binding runs every call under the GIL).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"

namespace varnoke {

// The member a lookup by slug finds a node by.
enum class SlugMember : std::uint8_t { Key, Id };

class KeyCensus {
 public:
  // The odd members found by the last pass over the collection, when no put or load since may
  // have made another: null when there was none; an empty entry when the pass found too many to
  // be worth listing.
  using Odd = std::optional<std::vector<NodeId>>;
  const Odd* odd(SlugMember member, std::uint64_t collection_hash) const {
    const auto& lists = odd_[index(member)];
    auto it = lists.find(collection_hash);
    return it == lists.end() ? nullptr : &it->second;
  }
  void record(SlugMember member, std::uint64_t collection_hash, Odd odd) {
    odd_[index(member)].insert_or_assign(collection_hash, std::move(odd));
  }
  void forget(SlugMember member, std::uint64_t collection_hash) { odd_[index(member)].erase(collection_hash); }
  void forget_all() {
    for (auto& lists : odd_) lists.clear();
  }

 private:
  static std::size_t index(SlugMember member) { return static_cast<std::size_t>(member); }

  std::array<absl::flat_hash_map<std::uint64_t, Odd>, 2> odd_;
};

}  // namespace varnoke
