// The bytes the payloads of each collection's members take as written (what SHOW TABLES reports),
// per collection: summed by one pass over its members, or from its first member when it began in
// a handle whose nodes all sit in memory. Writes that know the written sizes they change keep a sum
// (a new payload's is its text's; a stored one's is its length where nothing is coded); any other
// change of a member's payload drops its collection's sum, and loads drop them all. Callers
// serialise access (the binding runs every call under the GIL).
#pragma once

#include <cstdint>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "common/safe_hash.h"

namespace varnoke {

class CollectionSizes {
 public:
  std::optional<std::uint64_t> bytes(std::uint64_t collection_hash) const {
    auto it = bytes_.find(collection_hash);
    return it == bytes_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
  bool holds(std::uint64_t collection_hash) const { return bytes_.contains(collection_hash); }
  // Makes its room first (common/safe_hash.h): a failed allocation leaves the sums whole.
  void record(std::uint64_t collection_hash, std::uint64_t bytes) {
    room_for_one(bytes_);
    bytes_.insert_or_assign(collection_hash, bytes);
  }
  // A payload of `bytes` joined or left the collection; a sum not held stays so.
  void add(std::uint64_t collection_hash, std::uint64_t bytes) {
    if (auto it = bytes_.find(collection_hash); it != bytes_.end()) it->second += bytes;
  }
  void subtract(std::uint64_t collection_hash, std::uint64_t bytes) {
    if (auto it = bytes_.find(collection_hash); it != bytes_.end()) it->second -= bytes;
  }
  void forget(std::uint64_t collection_hash) { bytes_.erase(collection_hash); }
  void forget_all() { bytes_.clear(); }

 private:
  absl::flat_hash_map<std::uint64_t, std::uint64_t> bytes_;
};

}  // namespace varnoke
