// Single ownership of a type that the owning header only forward-declares. The deleter is bound
// where the object is made (where its type is complete), so holders such as `Database` can be
// destroyed without including the owning subsystem's header.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace varnoke {

template <class T>
struct ErasedDelete {
  void (*destroy)(T*) = nullptr;
  void operator()(T* p) const { destroy(p); }
};

template <class T>
using Owned = std::unique_ptr<T, ErasedDelete<T>>;

// Call where T is a complete type.
template <class T, class... Args>
Owned<T> make_owned(Args&&... args) {
  return Owned<T>(new T(std::forward<Args>(args)...), ErasedDelete<T>{[](T* p) { delete p; }});
}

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
