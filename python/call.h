// The calling protocol shared by every DB method, constructor and static method: binding Python
// arguments to a parameter list (with Python's wording for binding errors), the borrow flag of the
// handle, per-argument conversions whose errors name the argument (the "argument '<name>': "
// prefix of a TypeError), the closed-handle check, and JSON texts refused by the engine named by
// their argument. Order inside a call: bind, borrow, convert in signature order, db().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "convert.h"
#include "py.h"
#include "sql/token.h"
#include "types.h"

namespace varnoke::py {

// The borrow a method takes on its handle for its whole duration; None for static methods.
enum class Borrow : std::uint8_t { None, Shared, Exclusive };

inline constexpr std::size_t kMaxParams = 8;

// A parameter list parsed from its text form ("sql, params=None"): names, and for each whether a
// default makes it optional.
class Signature {
 public:
  // `owner` and `name` name the function in binding errors: "DB.put()".
  Signature(std::string_view owner, std::string_view name, std::string_view params);

  const std::string& display_name() const { return display_name_; }
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  bool required(std::size_t i) const { return required_[i]; }

 private:
  std::string display_name_;
  std::vector<std::string> names_;
  std::vector<bool> required_;
};

// Arguments bound to a signature, borrowed from the caller: one per parameter, null when omitted.
using BoundArgs = std::array<PyObject*, kMaxParams>;

// Binds vectorcall arguments (positional array, then the values of `kwnames`).
BoundArgs bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Binds a tuple and an optional dict (tp_new).
BoundArgs bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs);

// A borrow of a DB handle held for a scope: shared or exclusive per the borrow flag rules.
class HandleBorrow {
 public:
  // TypeError naming 'DB' when `self` is not a DB; RuntimeError "Already borrowed" or "Already
  // mutably borrowed" on conflict.
  HandleBorrow(PyObject* self, Borrow kind);
  ~HandleBorrow();
  HandleBorrow(const HandleBorrow&) = delete;
  HandleBorrow& operator=(const HandleBorrow&) = delete;

  DbObject* handle() const { return handle_; }

 private:
  DbObject* handle_;
  Borrow kind_;
};

// One call of a method body: its bound arguments, the borrow of its handle, and conversions of
// argument i that name parameter i in a TypeError.
class Call {
 public:
  Call(PyObject* self, const Signature& signature, const BoundArgs& args, Borrow borrow);

  // The raw argument; null when an optional one was omitted.
  PyObject* arg(std::size_t i) const { return args_[i]; }

  // A str; the view lives as long as the argument.
  std::string_view str(std::size_t i);
  // A str, or none for None or an omitted argument.
  std::optional<std::string_view> opt_str(std::size_t i);
  // A str naming a file or directory; ValueError "embedded null byte" when it holds NUL, as
  // Python's own file functions refuse it (the system would read a shorter path).
  std::string_view path(std::size_t i);
  // The same, or none for None or an omitted argument.
  std::optional<std::string_view> opt_path(std::size_t i);
  // An unsigned 64-bit integer: OverflowError naming the argument and the method when negative or
  // too large.
  std::uint64_t u64(std::size_t i);
  // As u64, or none for None or an omitted argument.
  std::optional<std::uint64_t> opt_u64(std::size_t i);
  // A bool (or numpy bool); an omitted argument is false, None is refused.
  bool flag(std::size_t i);
  // A sequence of numbers as 32-bit floats; a str is refused.
  std::vector<float> vector_data(std::size_t i);
  // Query parameters as JSON values; none when omitted or None. An unsupported item raises
  // TypeError kParameterMessage without the argument prefix.
  std::optional<std::vector<json::Value>> params(std::size_t i);
  // A sequence of (str, str) tuples / (str, str, str) tuples, converted whole, as views.
  StrTuples<2> pairs(std::size_t i);
  StrTuples<3> triples(std::size_t i);
  // The tokens and kept plan of a PreparedQuery; any other object raises TypeError naming
  // 'PreparedQuery'.
  sql::PreparedPlan& prepared(std::size_t i);

  // Runs `engine_call`, which reads the JSON texts of the arguments `json_args`. A JSON text it
  // refuses is thrown again naming the first of those arguments whose text does not parse, and the
  // method: Error "<reader's message> in argument 'meta_json' of DB.link_meta()".
  template <class EngineCall>
  decltype(auto) reading_json(std::initializer_list<std::size_t> json_args, EngineCall&& engine_call) {
    try {
      return engine_call();
    } catch (const JsonError& error) {
      name_json_argument(error, json_args);
    }
  }
  // The handle's open database; OSError "DB is closed" once the handle is closed.
  Database& db();
  // The handle's statement session (instance methods only).
  stmt::Session& session();
  // The handle (instance methods only).
  DbObject* handle() const;
  bool has_handle() const { return borrow_.has_value(); }
  PyObject* self() const { return self_; }

 private:
  template <class Convert>
  decltype(auto) convert(std::size_t i, Convert&& convert_arg);
  // Inside the handler of a JsonError: throws Error with its message and the argument named, or the
  // JsonError as it is when none of the texts fails to parse.
  [[noreturn]] void name_json_argument(const JsonError& error, std::initializer_list<std::size_t> json_args) const;
  // " in argument '<name of i>' of DB.method()".
  std::string in_argument(std::size_t i) const;

  PyObject* self_;
  const Signature& signature_;
  const BoundArgs& args_;
  std::optional<HandleBorrow> borrow_;
};

}  // namespace varnoke::py
