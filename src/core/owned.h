// Single ownership of a type that the owning header only forward-declares. The deleter is bound
// where the object is made (where its type is complete), so holders such as `Database` can be
// destroyed without including the owning subsystem's header.
#pragma once

#include <memory>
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

}  // namespace varnoke
