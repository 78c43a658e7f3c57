// An owning pointer with value semantics: copying copies the pointee, comparing compares it. Lets
// the recursive plan types (a step inside a step, an expression inside an expression) stay plain
// copyable values.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnoke {

template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  bool operator==(const Box& other) const { return *ptr_ == *other.ptr_; }

 private:
  // Never null except in a moved-from box.
  std::unique_ptr<T> ptr_;
};

// True when T is one of the alternatives of the variant V; lets a wrapper convert from exactly its
// alternatives without asking the variant (which would recurse through Box<wrapper>).
template <class T, class V>
struct is_alternative_of : std::false_type {};
template <class T, class... Ts>
struct is_alternative_of<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

}  // namespace varnoke
