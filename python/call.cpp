/*
 * Binds Python arguments to parsed parameter lists and gives method bodies typed access to them. A
 * signature is parsed once from text; a call's arguments then go into a fixed array of borrowed
 * pointers, where null means omitted, and missing names are checked last. A `Call` keeps
 * references to both and, for instance methods, holds a borrow on the handle until it is
 * destroyed. Conversions run on demand, and a Python error raised in one has the parameter named
 * before it travels on.
 */
#include "call.h"

#include "common/error.h"
#include "errors.h"

namespace varnoke::py {

namespace {

// Strips spaces only, not tabs or line breaks; a text of nothing but spaces gives an empty string.
std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  std::size_t end = text.find_last_not_of(' ');
  return begin == std::string_view::npos ? std::string() : std::string(text.substr(begin, end - begin + 1));
}

std::string plural(std::size_t count, std::string_view word) {
  std::string text = std::to_string(count) + " " + std::string(word);
  if (count != 1) text += 's';
  return text;
}

// With no optional parameters the message gives one number, otherwise a range: for "sql,
// params=None" and three arguments it reads "takes from 1 to 2 positional arguments but 3 were
// given".
[[noreturn]] void raise_too_many(const Signature& signature, std::size_t given) {
  std::size_t required = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) required += signature.required(i) ? 1 : 0;
  std::string message = signature.display_name() + " takes ";
  if (required == signature.size()) {
    message += plural(signature.size(), "positional argument");
  } else {
    message += "from " + std::to_string(required) + " to " + std::to_string(signature.size()) + " positional arguments";
  }
  message += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  raise(PyExc_TypeError, message);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": Python's list of missing names.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // Two names are joined by " and " alone; from three on, a comma precedes each separator,
      // including the last.
      if (names.size() > 2) text += ',';
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += "'" + names[i] + "'";
  }
  return text;
}

// Must run after both positional and keyword binding. An explicit None is a non-null pointer, so
// it counts as given.
void check_missing(const Signature& signature, const BoundArgs& bound) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (signature.required(i) && bound[i] == nullptr) missing.push_back(signature.name(i));
  }
  if (missing.empty()) return;
  raise(PyExc_TypeError, signature.display_name() + " missing " +
                             plural(missing.size(), "required positional argument") + ": " + quoted_list(missing));
}

void bind_keyword(const Signature& signature, BoundArgs& bound, PyObject* key, PyObject* value) {
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, signature.name(i).c_str()) != 0) continue;
    // A filled slot means the argument already came by position or by an earlier keyword.
    if (bound[i] != nullptr) {
      raise(PyExc_TypeError,
            signature.display_name() + " got multiple values for argument '" + signature.name(i) + "'");
    }
    bound[i] = value;
    return;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  // A str holding a lone surrogate has no UTF-8 form; Python has then already set the error that
  // PythonError carries.
  if (text == nullptr) throw PythonError{};
  raise(PyExc_TypeError, signature.display_name() + " got an unexpected keyword argument '" +
                             std::string(text, static_cast<std::size_t>(size)) + "'");
}

BoundArgs bind_positional(const Signature& signature, PyObject* const* args, std::size_t nargs) {
  // This check comes before the copy because it keeps the loop inside the array: a signature never
  // has more than kMaxParams names. The empty braces below set the unfilled slots to null, which
  // the later steps read as omitted.
  if (nargs > signature.size()) raise_too_many(signature, nargs);
  BoundArgs bound{};
  for (std::size_t i = 0; i < nargs; ++i) bound[i] = args[i];
  return bound;
}

std::string_view checked_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) raise(PyExc_ValueError, "embedded null byte");
  return path;
}

}  // namespace

// Splits at commas, and an equals sign marks a parameter as optional. "sql, params=None" gives
// "sql" as required and "params" as optional; the default's text is dropped, so each conversion
// decides what an omitted argument means. A default containing a comma would be split in two.
Signature::Signature(std::string_view owner, std::string_view name, std::string_view params)
    : display_name_(std::string(owner) + "." + std::string(name) + "()") {
  while (!params.empty()) {
    std::size_t comma = params.find(',');
    std::string_view param = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    std::size_t equals = param.find('=');
    names_.push_back(trim(param.substr(0, equals)));
    required_.push_back(equals == std::string_view::npos);
  }
  if (names_.size() > kMaxParams) throw InternalAbort("too many parameters for " + display_name_);
}

// Keyword values follow the positional ones in the same array: with nargs 1 and two names, they
// are args[1] and args[2]. The count is used as it stands, so it must carry no vectorcall flag
// bit.
BoundArgs bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::size_t positional = static_cast<std::size_t>(nargs);
  BoundArgs bound = bind_positional(signature, args, positional);
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      bind_keyword(signature, bound, PyTuple_GetItem(kwnames, k), args[positional + static_cast<std::size_t>(k)]);
    }
  }
  check_missing(signature, bound);
  return bound;
}

BoundArgs bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs) {
  Py_ssize_t count = PyTuple_Size(args);
  if (count < 0) throw PythonError{};
  PyObject* positional[kMaxParams + 1];
  std::size_t nargs = static_cast<std::size_t>(count);
  // Copying stops when the array is full, while nargs keeps the true count. A tuple of 12 has nine
  // items copied, and bind_positional refuses it by its count before reading any of them.
  for (std::size_t i = 0; i < nargs && i <= kMaxParams; ++i) {
    positional[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  }
  BoundArgs bound = bind_positional(signature, positional, nargs);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(signature, bound, key, value);
  }
  check_missing(signature, bound);
  return bound;
}

// The flag is 0 when free, a count of shared borrows, or kExclusiveBorrow. Each check throws
// before the flag changes, so a failed constructor leaves nothing to undo. No reference to the
// object is taken; the caller must keep it alive for the scope.
HandleBorrow::HandleBorrow(PyObject* self, Borrow kind) : handle_(nullptr), kind_(kind) {
  if (!PyObject_TypeCheck(self, db_type())) raise_conversion_error(self, "DB");
  auto* handle = reinterpret_cast<DbObject*>(self);
  if (kind == Borrow::Exclusive) {
    if (handle->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
    handle->borrow = kExclusiveBorrow;
  } else {
    if (handle->borrow == kExclusiveBorrow) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++handle->borrow;
  }
  handle_ = handle;
}

HandleBorrow::~HandleBorrow() {
  if (kind_ == Borrow::Exclusive) {
    // An exclusive borrow is the sole one, so the flag returns to 0; a shared one takes away only
    // its own count.
    handle_->borrow = 0;
  } else {
    --handle_->borrow;
  }
}

// The signature and arguments are kept by reference and must outlive the call object. With
// Borrow::None no borrow is made, and handle() then refuses.
Call::Call(PyObject* self, const Signature& signature, const BoundArgs& args, Borrow borrow)
    : self_(self), signature_(signature), args_(args) {
  if (borrow != Borrow::None) borrow_.emplace(self, borrow);
}

// Only PythonError is caught, as it stands for a pending Python exception that can be amended in
// place; other exceptions pass through unchanged. The decltype(auto) return lets prepared() hand
// out a reference.
template <class Convert>
decltype(auto) Call::convert(std::size_t i, Convert&& convert_arg) {
  try {
    return convert_arg(args_[i]);
  } catch (const PythonError&) {
    name_argument_in_error(signature_.name(i), signature_.display_name());
    throw;
  }
}

std::string_view Call::str(std::size_t i) {
  return convert(i, [](PyObject* object) { return str_view(object); });
}

std::optional<std::string_view> Call::opt_str(std::size_t i) {
  return convert(i, [](PyObject* object) -> std::optional<std::string_view> {
    if (object == nullptr || object == Py_None) return std::nullopt;
    return str_view(object);
  });
}

std::string_view Call::path(std::size_t i) { return checked_path(str(i)); }

std::optional<std::string_view> Call::opt_path(std::size_t i) {
  const std::optional<std::string_view> text = opt_str(i);
  if (!text) return std::nullopt;
  return checked_path(*text);
}

std::uint64_t Call::u64(std::size_t i) {
  return convert(i, [](PyObject* object) { return to_u64(object); });
}

std::optional<std::uint64_t> Call::opt_u64(std::size_t i) {
  return convert(i, [](PyObject* object) -> std::optional<std::uint64_t> {
    if (object == nullptr || object == Py_None) return std::nullopt;
    return to_u64(object);
  });
}

bool Call::flag(std::size_t i) {
  // Null is tested first so that an omitted argument never reaches to_bool; None does reach it.
  return convert(i, [](PyObject* object) { return object != nullptr && to_bool(object); });
}

std::vector<float> Call::vector_data(std::size_t i) {
  return convert(i, [](PyObject* object) { return to_vector_data(object); });
}

std::optional<std::vector<json::Value>> Call::params(std::size_t i) {
  // Only the extraction runs inside convert, so its errors name the argument. The conversion to
  // JSON below stays outside, which keeps its message free of that prefix.
  std::optional<std::vector<Ref>> items = convert(i, [](PyObject* object) { return extract_params(object); });
  if (!items) return std::nullopt;
  return params_to_json(*items);
}

StrTuples<2> Call::pairs(std::size_t i) {
  return convert(i, [](PyObject* object) { return to_str_tuples<2>(object); });
}

StrTuples<3> Call::triples(std::size_t i) {
  return convert(i, [](PyObject* object) { return to_str_tuples<3>(object); });
}

sql::PreparedPlan& Call::prepared(std::size_t i) {
  // The explicit return type makes the lambda yield a reference into the Python object instead of
  // a copy, so callers work on the plan stored there. The type check must precede the cast.
  return convert(i, [](PyObject* object) -> sql::PreparedPlan& {
    if (!PyObject_TypeCheck(object, prepared_query_type())) raise_conversion_error(object, "PreparedQuery");
    return reinterpret_cast<PreparedQueryObject*>(object)->prepared;
  });
}

DbObject* Call::handle() const {
  if (!borrow_) throw InternalAbort("a static method has no DB handle");
  return borrow_->handle();
}

stmt::Session& Call::session() { return handle()->session; }

std::string Call::in_argument(std::size_t i) const {
  return " in argument '" + signature_.name(i) + "' of " + signature_.display_name();
}

// Parses the listed texts again in order, and the first one that fails is named. The bare throw at
// the end rethrows the JsonError being handled, so this may only be called from inside a handler.
void Call::name_json_argument(const JsonError& error, std::initializer_list<std::size_t> json_args) const {
  for (std::size_t i : json_args) {
    if (!json::parse_or_none(str_view(args_[i]))) throw Error(error.what() + in_argument(i));
  }
  throw;
}

// The closed check is repeated on each use, and a static method already fails in handle().
Database& Call::db() {
  DbObject* open = handle();
  if (!open->database) throw Error(std::string(kClosedMessage));
  return *open->database;
}

}  // namespace varnoke::py
