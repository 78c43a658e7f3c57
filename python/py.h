// The Python C API as the module uses it: the stable ABI of Python 3.11, an owning reference type,
// and the exception that carries "a Python error is pending" through C++ code.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

namespace varnoke::py {

// Thrown after a Python API call failed; the error is pending in the interpreter (or, when the
// call set none, the boundary reports a SystemError).
struct PythonError {};

// Throws PythonError when `object` is null (a failed API call); returns it otherwise.
inline PyObject* check(PyObject* object) {
  if (object == nullptr) throw PythonError{};
  return object;
}

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; null only where the caller has checked for failure itself.
  explicit Ref(PyObject* owned) : object_(owned) {}
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // A new reference to a borrowed object.
  static Ref borrowed(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  // A new reference from an API call's result; throws PythonError on null.
  static Ref checked(PyObject* owned) { return Ref(check(owned)); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

inline Ref none() { return Ref::borrowed(Py_None); }

inline Ref new_bool(bool value) { return Ref::checked(PyBool_FromLong(value ? 1 : 0)); }

// A new str from UTF-8 text; invalid bytes become U+FFFD instead of failing.
inline Ref new_str(std::string_view text) {
  return Ref::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace varnoke::py
