// Module initialisation: one module object per process, kept for later initialisations in the
// same interpreter; any other interpreter is refused.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "errors.h"
#include "py.h"
#include "types.h"

namespace varnoke::py {

namespace {

constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> first_interpreter{kNoInterpreter};
PyObject* module_object = nullptr;

// The panic exception is reachable as varnoke.PanicException, the name it is raised under, without
// joining the module's listed classes: a module-level __getattr__ answers for it.
PyObject* module_getattr(PyObject* /*module*/, PyObject* name) noexcept {
  return guarded([&]() -> PyObject* {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (text == nullptr) PyErr_Clear();
    if (text != nullptr && std::string_view(text, static_cast<std::size_t>(size)) == "PanicException") {
      PyObject* type = panic_exception_type();
      if (type == nullptr) throw PythonError{};
      return Ref::borrowed(type).release();
    }
    PyErr_Format(PyExc_AttributeError, "module 'varnoke' has no attribute '%S'", name);
    throw PythonError{};
  });
}

PyMethodDef module_methods[] = {
    {"__getattr__", module_getattr, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "varnoke", "", 0, module_methods, nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to the module's __all__ (created empty when missing) and sets the attribute.
void add_class(PyObject* module, const char* name, PyTypeObject* type) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  }
  Ref text = new_str(name);
  if (PyList_Append(all.get(), text.get()) < 0) throw PythonError{};
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw PythonError{};
}

void register_module_classes(PyObject* module) {
  add_class(module, "DB", db_type());
  add_class(module, "Hit", hit_type());
  add_class(module, "EdgeHit", edge_hit_type());
  add_class(module, "PreparedQuery", prepared_query_type());
}

PyObject* init_module() {
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) throw PythonError{};
  std::int64_t recorded = kNoInterpreter;
  if (!first_interpreter.compare_exchange_strong(recorded, interpreter) && recorded != interpreter) {
    raise(PyExc_ImportError,
          "varnoke does not support sub-interpreters: it can be imported in one interpreter per process");
  }
  if (module_object != nullptr) return Ref::borrowed(module_object).release();
  Ref module = Ref::checked(PyModule_Create(&module_def));
  register_module_classes(module.get());
  if (PyModule_AddStringConstant(module.get(), "__version__", VARNOKE_VERSION) < 0) throw PythonError{};
  module_object = Ref(module).release();
  return module.release();
}

}  // namespace

}  // namespace varnoke::py

PyMODINIT_FUNC PyInit_varnoke() { return varnoke::py::guarded(varnoke::py::init_module); }
