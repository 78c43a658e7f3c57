/*
 * Turns C++ failures into pending Python errors. Helpers such as raise() set the error first and
 * then throw PythonError, which carries no data, so the message travels in the interpreter's error
 * state. At the boundary, guarded() catches whatever escapes a body and calls
 * set_error_from_current_exception(), which rethrows it to pick the Python class by C++ type. The
 * functions work on the calling thread's error indicator, so they need an attached interpreter
 * thread.
 */
#include "errors.h"

#include <cstdio>
#include <new>
#include <string>

#include "common/error.h"

namespace varnoke::py {

namespace {

constexpr const char* kPanicDoc =
    "Raised when varnoke meets an internal error it cannot recover from, such as a write-ahead log\n"
    "write that did not reach the disk. Derived from BaseException, not Exception.";
constexpr std::string_view kGenericAbort = "varnoke: internal error";

// Sets `type` with `message` as its only argument, without throwing.
void set_error(PyObject* type, std::string_view message) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // MemoryError is pending instead
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// Writes to standard error before touching Python, so the message is out even if the exception
// class cannot be created; in that case the creation error stays pending instead.
void set_panic(std::string_view message) noexcept {
  std::string line = "varnoke internal abort: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (PyObject* type = panic_exception_type()) set_error(type, message);
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw PythonError{};
}

std::string type_name_of(PyObject* object) {
  Ref name(PyType_GetQualName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

void raise_conversion_error(PyObject* given, std::string_view expected) {
  std::string message = "'" + type_name_of(given) + "' object cannot be converted to '";
  message += expected;
  message += "'";
  raise(PyExc_TypeError, message);
}

void name_argument_in_error(std::string_view name, std::string_view function) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // PyErr_Fetch has cleared the indicator and handed over the references, so this early exit must
  // restore them or the error would be lost.
  if (type != PyExc_TypeError && type != PyExc_OverflowError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  // Ownership is taken after normalization because that call may replace the three pointers.
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  Ref text(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    utf8 = "";
    size = 0;
  }
  const std::string_view message(utf8, static_cast<std::size_t>(size));
  const std::string argument = "argument '" + std::string(name) + "'";
  // For parameter key given an int, "'int' object cannot be converted to 'str'" becomes "argument
  // 'key': 'int' object cannot be converted to 'str'".
  if (type == PyExc_TypeError) {
    set_error(PyExc_TypeError, argument + ": " + std::string(message));
  } else {
    set_error(PyExc_OverflowError, std::string(message) + " in " + argument + " of " + std::string(function));
  }
}

PyObject* panic_exception_type() {
  // Holds one reference for later calls, and callers get it borrowed. A failed creation leaves
  // null, so the next call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("varnoke.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  }
  return type;
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing needs an exception in flight; without one the program terminates. Handlers are
    // tried in order, so bad_alloc must stay above its base std::exception.
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) set_error(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const Interrupted&) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const InternalAbort& abort) {
    std::string_view message = abort.what();
    set_panic(message.empty() ? kGenericAbort : message);
  } catch (const Error& error) {
    set_error(PyExc_OSError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& unexpected) {
    std::string_view message = unexpected.what();
    set_panic(message.empty() ? kGenericAbort : message);
  } catch (...) {
    set_panic(kGenericAbort);
  }
}

}  // namespace varnoke::py
