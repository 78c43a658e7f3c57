// Conversions between Python objects and the engine's values: text, integer and flag arguments,
// query parameters as JSON values, float vectors, lists of string tuples, and the result lists.
// Argument conversions throw PythonError with the Python exception set; the argument-name prefix
// of a TypeError is added by the caller (call.h), not here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "py.h"

namespace varnoke::py {

// ---- Arguments ---------------------------------------------------------------------------

// A str (or subclass) as UTF-8, viewed in the object's own buffer (valid while the object lives).
// Another type: TypeError naming 'str'; a str with lone surrogates: Python's encoding error.
std::string_view str_view(PyObject* object);

// An int (or subclass), or another object through __index__, as an unsigned 64-bit integer:
// OverflowError when negative or too large, TypeError when not an integer.
std::uint64_t to_u64(PyObject* object);

// A bool, or numpy's boolean scalar by its truth value; anything else TypeError naming 'bool'.
bool to_bool(PyObject* object);

// Any sequence of numbers as 32-bit floats (rounded to nearest; out of range gives infinity).
// Not a sequence: TypeError naming 'Sequence'; an item without a float value: Python's error.
std::vector<float> to_f32_vec(PyObject* sequence);

// As to_f32_vec, refusing a str first (a text is not taken as a list of numbers).
std::vector<float> to_vector_data(PyObject* object);

// The `params` argument: absent or None gives none; a str is refused; any sequence gives its
// items as they are; anything else TypeError naming 'Sequence'.
std::optional<std::vector<Ref>> extract_params(PyObject* params);

// One query parameter as a JSON value: bool, integer (signed 64-bit), float (NaN and infinities as
// null), str, None, or a sequence of numbers (an array of those numbers, integers kept exactly).
// Anything else raises TypeError kParameterMessage.
json::Value param_to_json(PyObject* item);

// Every item with param_to_json, in order; the first failure raises.
std::vector<json::Value> params_to_json(std::span<const Ref> items);

// The vector of a `params` argument that is an exact list or tuple holding only an exact list or
// tuple of exact floats, each finite as a 32-bit float; none for any other argument. Reads no
// protocol and never raises: the vector places narrow what params_to_json gives for such an
// argument to the same floats.
std::optional<std::vector<float>> sole_float_vector_param(PyObject* params);

// Views of the str items of N-tuples; `items` holds the tuples, so the views stay valid as long as
// this lives.
template <std::size_t N>
struct StrTuples {
  std::vector<Ref> items;
  std::vector<std::array<std::string_view, N>> tuples;
};

// A sequence of N-tuples of str (the pairs of put_many, the triples of link_many), converted whole:
// a str or a non-sequence is refused, an item that is not a tuple raises TypeError naming 'tuple',
// a tuple of another length ValueError "expected tuple of length N, but got tuple of length M".
template <std::size_t N>
StrTuples<N> to_str_tuples(PyObject* object);

// ---- Results -----------------------------------------------------------------------------

Ref new_u64(std::uint64_t value);
Ref new_f64(double value);
// None for an absent text.
Ref optional_str(const std::optional<std::string>& text);
Ref str_list(std::span<const std::string> texts);
Ref str_triple_list(std::span<const std::array<std::string, 3>> triples);
// (slug, score) pairs as 2-tuples of str and float.
Ref slug_score_list(std::span<const std::pair<std::string, double>> hits);
// Each element widened exactly to a Python float.
Ref float_list(std::span<const float> values);

// A list of `size` slots filled by `item(i)`, which returns a Ref; the list is complete or not made.
template <class Item>
Ref build_list(std::size_t size, Item&& item) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(size)));
  for (std::size_t i = 0; i < size; ++i) {
    Ref value = item(i);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value.release());
  }
  return list;
}

}  // namespace varnoke::py
