// Failures at the Python boundary: every engine exception, every pending Python error and every
// internal abort leaves a method as exactly one Python exception, set by guarded().
#pragma once

#include <string_view>

#include "py.h"

namespace varnoke::py {

// The messages that more than one conversion uses.
inline constexpr std::string_view kClosedMessage = "DB is closed";
inline constexpr std::string_view kOtherProcessMessage =
    "DB handle was opened by another process: open the database again in this process";
inline constexpr std::string_view kStrAsListMessage = "Can't convert a str to a list";
inline constexpr std::string_view kParameterMessage = "parameter must be str, int, float, bool, None, or list[float]";

// Set `type` (OSError, TypeError, ...) with the UTF-8 `message` as its only argument, then throw
// PythonError. Invalid bytes in the message become U+FFFD; building it never fails on content.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// TypeError "'<type of given>' object cannot be converted to '<expected>'".
[[noreturn]] void raise_conversion_error(PyObject* given, std::string_view expected);

// The qualified name of `object`'s type ("int", "PosixPath").
std::string type_name_of(PyObject* object);

// Names argument `name` of `function` ("DB.bm25_search()") in the pending error of its conversion:
// a TypeError (exactly TypeError, not a subclass) becomes "argument '<name>': <message>", an
// OverflowError (a negative or too large integer) "<message> in argument '<name>' of <function>".
// Other pending exceptions are left as they are.
void name_argument_in_error(std::string_view name, std::string_view function);

// The class of internal aborts: derived directly from BaseException, so that `except Exception`
// does not catch it. Created on first use. Null, with an error pending, if it cannot be made.
PyObject* panic_exception_type();

// Sets the Python exception for the C++ exception being handled (call inside a catch block):
// PythonError keeps the pending error, Interrupted the exception its poll left (KeyboardInterrupt
// when none), Error and its kinds become OSError with the message,
// InternalAbort (and any unexpected C++ exception) the panic exception, after writing its message
// to standard error.
void set_error_from_current_exception() noexcept;

// Runs the body of a method or slot; a failure of any kind becomes its Python exception and the
// result null.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace varnoke::py
