// Lookups and walks over maps whose values own their objects through std::unique_ptr.
#pragma once

#include <type_traits>
#include <utility>

namespace varnoke {

// The object under `key` in a map of owned objects; null for none.
template <class Map, class Key>
auto* find_owned(Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

// Calls visit(key, object) for every entry of a map of owned objects, the object const when the map
// is.
template <class Map, class Visit>
void visit_owned(Map& map, Visit& visit) {
  for (auto& [key, owned] : map) {
    if constexpr (std::is_const_v<Map>) {
      visit(key, std::as_const(*owned));
    } else {
      visit(key, *owned);
    }
  }
}

}  // namespace varnoke
