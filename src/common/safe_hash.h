// Hash containers for state that grows with a query's result, where an allocation may fail.
// Abseil's tables set their new capacity before they allocate the new slots, so a failed growth
// leaves a table whose destructor frees a wrong pointer; the standard tables leave themselves
// unchanged when a growth fails, so the failure unwinds as MemoryError.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "absl/hash/hash.h"

namespace varnoke {

// absl::Hash with lookups by any type that hashes like the key (texts by string_view).
struct SafeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return absl::Hash<std::string_view>{}(text); }
  template <class T>
  std::size_t operator()(const T& value) const {
    return absl::Hash<T>{}(value);
  }
};

template <class K, class V>
using SafeHashMap = std::unordered_map<K, V, SafeHash, std::equal_to<>>;

template <class K>
using SafeHashSet = std::unordered_set<K, SafeHash, std::equal_to<>>;

}  // namespace varnoke
