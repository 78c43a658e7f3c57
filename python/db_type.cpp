// The DB class: construction, closing, the context-manager protocol, the representation, and the
// entry functions that run each row of the method table inside the calling protocol.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "core/database.h"
#include "db_open.h"
#include "errors.h"
#include "methods.h"
#include "persist/open.h"
#include "persist/write_call.h"
#include "types.h"

namespace varnoke::py {

namespace {

constexpr const char* kDbDoc =
    "DB(path=None)\n--\n\n"
    "An embedded graph + document database.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from varnoke import DB\n"
    "\n"
    "    db = DB()            # in-memory\n"
    "    db = DB(\"./mydb\")    # persistent (WAL-backed)\n"
    "\n"
    "    db.put(\"people/alice\", '{\"_collection\": \"people\", \"_key\": \"alice\", \"name\": \"Alice\"}')\n"
    "    db.link(\"people/alice\", \"people/bob\", \"knows\")\n"
    "\n"
    "    for hit in db.query(\"SELECT * FROM people WHERE name = 'Alice'\"):\n"
    "        print(hit.slug, hit.payload)  # payload is a JSON string";

// This process's id, read once and again in a fork's child: a call compares it with the opener's
// without a system call.
std::int64_t this_process() {
  static std::atomic<std::int64_t> pid = [] {
    ::pthread_atfork(nullptr, nullptr, [] { pid.store(::getpid(), std::memory_order_relaxed); });
    return static_cast<std::int64_t>(::getpid());
  }();
  return pid.load(std::memory_order_relaxed);
}

struct MethodInfo {
  Signature signature;
  std::string doc;  // signature line, "--", empty line, text
};

// The parameter list as the signature line shows it. `from` is a Python keyword, which
// inspect.signature cannot parse: it is shown as `from_`, positional-only, which every call that
// the shown signature allows also satisfies (the name `from` still binds by keyword).
std::string shown_params(std::string_view params) {
  constexpr std::string_view kFrom = "from, ";
  if (!params.starts_with(kFrom)) return std::string(params);
  return "from_, /, " + std::string(params.substr(kFrom.size()));
}

MethodInfo method_info(const MethodRow& row) {
  bool is_static = row.borrow == Borrow::None;
  std::string params = row.params;
  std::string doc = std::string(row.name) + "(";
  if (!is_static) doc += params.empty() ? "$self" : "$self, ";
  doc += shown_params(params) + ")\n--\n\n" + row.doc;
  return MethodInfo{Signature("DB", row.name, params), std::move(doc)};
}

const std::vector<MethodInfo>& method_infos() {
  static const std::vector<MethodInfo> infos = [] {
    std::vector<MethodInfo> built;
    built.reserve(kDbMethodCount);
    for (const MethodRow& row : kDbMethods) built.push_back(method_info(row));
    return built;
  }();
  return infos;
}

// A method that takes the handle exclusively may write: when it fails having changed the state, it
// is taken back whole (persist/write_call.h), and so are the view definitions it made.
Ref run_writing(Call& call, MethodBody body) {
  DbObject* handle = call.handle();
  if (!handle->database) return body(call);
  const DatabaseOptions options =
      open_options(handle->database->mode() == DatabaseMode::Paged ? OpenMode::Paged : OpenMode::Writable);
  const stmt::MaterializedViews views = handle->session.views();
  Ref result;
  run_write_call(
      handle->database, options, [&] { result = body(call); }, [&] { handle->session.views() = views; });
  return result;
}

PyObject* run_method(std::size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const MethodRow& row = kDbMethods[index];
    if (row.borrow != Borrow::None && PyObject_TypeCheck(self, db_type())) {
      auto* handle = reinterpret_cast<DbObject*>(self);
      if (!opened_here(handle)) {
        // A fork's child may let go of its copy of the handle; it may not use it.
        if (row.body == db_methods::close || row.body == db_methods::exit) {
          close_db_object(handle);
          return Ref::borrowed(row.body == db_methods::exit ? Py_False : Py_None).release();
        }
        throw Error(std::string(kOtherProcessMessage));
      }
    }
    const Signature& signature = method_infos()[index].signature;
    BoundArgs bound = bind_fastcall(signature, args, nargs, kwnames);
    Call call(self, signature, bound, row.borrow);
    try {
      return (row.borrow == Borrow::Exclusive ? run_writing(call, row.body) : row.body(call)).release();
    } catch (const DamagedPayload& damaged) {
      // Found where the node was not at hand: named here, where the database is (an open, a
      // static method, has none yet).
      if (row.borrow == Borrow::None) throw;
      call.db().throw_damaged_payload(damaged);
    }
  });
}

template <std::size_t I>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_method(I, self, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return run_method(I, self, nullptr, 0, nullptr);
}

template <std::size_t I>
PyMethodDef method_def() {
  const MethodRow& row = kDbMethods[I];
  const MethodInfo& info = method_infos()[I];
  int flags = row.borrow == Borrow::None ? METH_STATIC : 0;
  if (info.signature.size() == 0) return {row.name, noargs_entry<I>, flags | METH_NOARGS, info.doc.c_str()};
  auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<I>));
  return {row.name, entry, flags | METH_FASTCALL | METH_KEYWORDS, info.doc.c_str()};
}

template <std::size_t... I>
std::array<PyMethodDef, kDbMethodCount + 1> method_defs(std::index_sequence<I...>) {
  return {{method_def<I>()..., PyMethodDef{nullptr, nullptr, 0, nullptr}}};
}

// A new instance of `type` (DB or a subclass) owning `database`. Throws PythonError when it cannot
// be allocated; the database is then dropped.
Ref new_db_object(PyTypeObject* type, std::unique_ptr<Database> database) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref object = Ref::checked(alloc(type, 0));
  auto* handle = reinterpret_cast<DbObject*>(object.get());
  new (&handle->database) std::unique_ptr<Database>(std::move(database));
  new (&handle->session) stmt::Session();
  handle->borrow = 0;
  handle->owner = this_process();
  return object;
}

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("DB", "__new__", "path=None");
    BoundArgs bound = bind_tuple(signature, args, kwargs);
    Call call(nullptr, signature, bound, Borrow::None);
    std::optional<std::string_view> path = call.opt_path(0);
    std::unique_ptr<Database> database =
        path ? open_database_dir(std::string(*path), OpenMode::Writable) : std::make_unique<Database>();
    return new_db_object(type, std::move(database)).release();
  });
}

void db_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* handle = reinterpret_cast<DbObject*>(self);
  handle->session.~Session();
  if (!opened_here(handle)) static_cast<void>(handle->database.release());  // see close_db_object
  handle->database.~unique_ptr();
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyObject* db_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    HandleBorrow borrow(self, Borrow::Shared);
    return new_str(borrow.handle()->database ? "DB(open)" : "DB(closed)").release();
  });
}

PyTypeObject* create_db_type() {
  static std::array<PyMethodDef, kDbMethodCount + 1> methods = method_defs(std::make_index_sequence<kDbMethodCount>());
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(db_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
      {Py_tp_doc, const_cast<char*>(kDbDoc)},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  PyType_Spec spec = {"builtins.DB", static_cast<int>(sizeof(DbObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                      slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    PyErr_Clear();
    throw InternalAbort("failed to create type object for DB");
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyTypeObject* db_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_db_type();
  return type;
}

Ref wrap_database(std::unique_ptr<Database> database) {
  try {
    return new_db_object(db_type(), std::move(database));
  } catch (const PythonError&) {
    PyErr_Clear();
    throw InternalAbort("failed to allocate a DB object");
  }
}

void close_db_object(DbObject* handle) {
  if (!opened_here(handle)) {
    // The memory is the opener's too (shared until written), and freeing it would write to it.
    static_cast<void>(handle->database.release());
    handle->session = stmt::Session();
    return;
  }
  std::unique_ptr<Database> dropped = std::move(handle->database);
  handle->session = stmt::Session();
}

bool opened_here(const DbObject* handle) { return handle->owner == this_process(); }

namespace db_methods {

Ref open_paged(Call& call) {
  std::string path(call.path(0));
  return wrap_database(open_database_dir(path, OpenMode::Paged));
}

Ref open_read_only(Call& call) {
  std::string path(call.path(0));
  return wrap_database(open_database_dir(path, OpenMode::ReadOnly));
}

Ref close(Call& call) {
  close_db_object(call.handle());
  return none();
}

Ref enter(Call& call) { return Ref::borrowed(call.self()); }

Ref exit(Call& call) {
  close_db_object(call.handle());
  return Ref::borrowed(Py_False);
}

}  // namespace db_methods
}  // namespace varnoke::py
