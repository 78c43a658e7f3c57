// Which members of a collection a `_key` lookup cannot find: a member whose slug is the
// collection's name, '/' and its `_key` (a string) is the node of that slug's id; any other one
// (a `_key` of its own, of another kind, or a slug outside the collection's name) is odd and listed
// here, per collection, as a pass over the members found them. A put that makes an odd member
// forgets its collection's list; loads and clears forget every list. Ids of a list that are no
// longer members or no longer odd stay until then: readers test every id they take from it. Callers
// serialise access (the binding runs every call under the GIL).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"

namespace varnoke {

class KeyCensus {
 public:
  // The odd members found by the last pass over the collection, when no put or load since may
  // have made another: null when there was none; an empty entry when the pass found too many to
  // be worth listing.
  using Odd = std::optional<std::vector<NodeId>>;
  const Odd* odd(std::uint64_t collection_hash) const {
    auto it = odd_.find(collection_hash);
    return it == odd_.end() ? nullptr : &it->second;
  }
  void record(std::uint64_t collection_hash, Odd odd) { odd_.insert_or_assign(collection_hash, std::move(odd)); }
  void forget(std::uint64_t collection_hash) { odd_.erase(collection_hash); }
  void forget_all() { odd_.clear(); }

 private:
  absl::flat_hash_map<std::uint64_t, Odd> odd_;
};

}  // namespace varnoke
