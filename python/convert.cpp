#include "convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "errors.h"

namespace varnoke::py {

namespace {

// Length of a sequence as a capacity hint; a failing __len__ counts as 0.
std::size_t length_hint(PyObject* sequence) {
  Py_ssize_t size = PySequence_Size(sequence);
  if (size < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(size);
}

// Calls `visit(item)` for every item of an iterable; an error raised while iterating is thrown.
template <class Visit>
void for_each_item(PyObject* iterable, Visit&& visit) {
  Ref iterator = Ref::checked(PyObject_GetIter(iterable));
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    Ref item(raw);
    visit(item.get());
  }
  if (PyErr_Occurred()) throw PythonError{};
}

void require_sequence(PyObject* object) {
  if (!PySequence_Check(object)) raise_conversion_error(object, "Sequence");
}

// numpy.bool_ (named "bool" from numpy 2 on), recognised by name so that numpy is not needed.
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Ref name(PyType_GetName(type));
  Ref module(name ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__") : nullptr);
  if (!name || !module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// The truth value of a bool or numpy bool; none for any other object. Throws if __bool__ fails.
std::optional<bool> exact_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (!is_numpy_bool(object)) return std::nullopt;
  int truth = PyObject_IsTrue(object);
  if (truth < 0) throw PythonError{};
  return truth != 0;
}

// An int, or an object with __index__, within the signed 64-bit range, or above it within the
// unsigned one, as that integer; none otherwise.
std::optional<json::Value> as_integer(PyObject* object) {
  Ref index = PyLong_Check(object) ? Ref::borrowed(object) : Ref(PyNumber_Index(object));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return json::Value(static_cast<std::int64_t>(value));
  PyErr_Clear();
  if (overflow > 0) {
    unsigned long long above = PyLong_AsUnsignedLongLong(index.get());
    if (!(above == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return json::Value(static_cast<std::uint64_t>(above));
    }
    PyErr_Clear();
  }
  return std::nullopt;
}

// The float value of an object (float, __float__, __index__); none when it has none.
std::optional<double> as_f64(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view str_view(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_conversion_error(object, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw PythonError{};
  return {text, static_cast<std::size_t>(size)};
}

std::uint64_t to_u64(PyObject* object) {
  Ref index = PyLong_Check(object) ? Ref::borrowed(object) : Ref::checked(PyNumber_Index(object));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return value;
}

bool to_bool(PyObject* object) {
  std::optional<bool> value = exact_bool(object);
  if (!value) raise_conversion_error(object, "bool");
  return *value;
}

std::vector<float> to_f32_vec(PyObject* sequence) {
  require_sequence(sequence);
  std::vector<float> values;
  values.reserve(length_hint(sequence));
  for_each_item(sequence, [&](PyObject* item) {
    double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    values.push_back(static_cast<float>(value));
  });
  return values;
}

std::vector<float> to_vector_data(PyObject* object) {
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, kStrAsListMessage);
  return to_f32_vec(object);
}

std::optional<std::vector<Ref>> extract_params(PyObject* params) {
  if (params == nullptr || params == Py_None) return std::nullopt;
  if (PyUnicode_Check(params)) raise(PyExc_TypeError, kStrAsListMessage);
  require_sequence(params);
  std::vector<Ref> items;
  items.reserve(length_hint(params));
  for_each_item(params, [&](PyObject* item) { items.push_back(Ref::borrowed(item)); });
  return items;
}

namespace {

// One element of a list parameter as the number it is: an integer (a bool as 0 or 1) exactly as a
// scalar parameter keeps it, else its float value, NaN and infinities as null. Throws PythonError
// for an element without a number value.
json::Value number_element(PyObject* item) {
  if (!PyFloat_Check(item)) {
    if (std::optional<bool> flag = exact_bool(item)) return json::Value(std::int64_t{*flag ? 1 : 0});
    if (std::optional<json::Value> integer = as_integer(item)) return std::move(*integer);
  }
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

// A sequence of numbers as an array of those numbers: a list of values compares them exactly, and
// the places that take a vector narrow them to 32-bit floats themselves. Anything else raises
// TypeError kParameterMessage.
json::Value number_array_param(PyObject* item) {
  try {
    require_sequence(item);
    json::Array values;
    values.reserve(length_hint(item));
    for_each_item(item, [&](PyObject* element) { values.push_back(number_element(element)); });
    return json::Value(std::move(values));
  } catch (const PythonError&) {
    PyErr_Clear();
    raise(PyExc_TypeError, kParameterMessage);
  }
}

// A str (or subclass) as a JSON string; one that cannot be UTF-8 raises TypeError kParameterMessage.
json::Value str_param(PyObject* item) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(item, &size);
  if (text == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, kParameterMessage);
  }
  return json::Value(std::string(text, static_cast<std::size_t>(size)));
}

// The exact built-in types, which no protocol can override, without probing (most parameters are
// one of these); none for any other object.
std::optional<json::Value> exact_param(PyObject* item) {
  if (PyUnicode_CheckExact(item)) return str_param(item);
  if (PyFloat_CheckExact(item)) {
    double number = PyFloat_AsDouble(item);
    return std::isfinite(number) ? json::Value(number) : json::Value(nullptr);
  }
  if (PyLong_CheckExact(item)) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    // Out of the signed range: the general path decides (an unsigned integer, else a float).
    if (overflow != 0) return std::nullopt;
    return json::Value(static_cast<std::int64_t>(value));
  }
  if (PyBool_Check(item)) return json::Value(item == Py_True);
  if (item == Py_None) return json::Value(nullptr);
  if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) return number_array_param(item);
  return std::nullopt;
}

}  // namespace

json::Value param_to_json(PyObject* item) {
  if (std::optional<json::Value> value = exact_param(item)) return std::move(*value);
  if (std::optional<bool> flag = exact_bool(item)) return json::Value(*flag);
  if (std::optional<json::Value> integer = as_integer(item)) return std::move(*integer);
  if (std::optional<double> number = as_f64(item)) {
    return std::isfinite(*number) ? json::Value(*number) : json::Value(nullptr);
  }
  if (PyUnicode_Check(item)) return str_param(item);
  return number_array_param(item);
}

std::vector<json::Value> params_to_json(std::span<const Ref> items) {
  std::vector<json::Value> values;
  values.reserve(items.size());
  for (const Ref& item : items) values.push_back(param_to_json(item.get()));
  return values;
}

std::optional<std::vector<float>> sole_float_vector_param(PyObject* params) {
  // Borrowed items of an exact list or tuple, which no protocol can override.
  auto size = [](PyObject* o) {
    return PyList_CheckExact(o) ? PyList_Size(o) : PyTuple_CheckExact(o) ? PyTuple_Size(o) : -1;
  };
  if (params == nullptr || size(params) != 1) return std::nullopt;
  PyObject* list = PyList_CheckExact(params) ? PyList_GetItem(params, 0) : PyTuple_GetItem(params, 0);
  const Py_ssize_t count = size(list);
  if (count < 0) return std::nullopt;
  PyObject* (*const item)(PyObject*, Py_ssize_t) = PyList_CheckExact(list) ? PyList_GetItem : PyTuple_GetItem;
  std::vector<float> vector(static_cast<std::size_t>(count));
  // Each float is an object of its own, wherever the heap put it: a block of them is asked for
  // before any is read, so that those reads overlap instead of waiting one after another.
  constexpr Py_ssize_t kBlock = 32;
  std::array<PyObject*, kBlock> elements;
  for (Py_ssize_t start = 0; start < count; start += kBlock) {
    const Py_ssize_t n = std::min(kBlock, count - start);
    for (Py_ssize_t i = 0; i < n; ++i) {
      elements[static_cast<std::size_t>(i)] = item(list, start + i);
      __builtin_prefetch(elements[static_cast<std::size_t>(i)]);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* element = elements[static_cast<std::size_t>(i)];
      if (!PyFloat_CheckExact(element)) return std::nullopt;
      const auto value = static_cast<float>(PyFloat_AsDouble(element));
      if (!std::isfinite(value)) return std::nullopt;
      vector[static_cast<std::size_t>(start + i)] = value;
    }
  }
  return vector;
}

template <std::size_t N>
StrTuples<N> to_str_tuples(PyObject* object) {
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, kStrAsListMessage);
  require_sequence(object);
  StrTuples<N> out;
  out.items.reserve(length_hint(object));
  out.tuples.reserve(out.items.capacity());
  for_each_item(object, [&](PyObject* item) {
    if (!PyTuple_Check(item)) raise_conversion_error(item, "tuple");
    Py_ssize_t size = PyTuple_Size(item);
    if (size != static_cast<Py_ssize_t>(N)) {
      raise(PyExc_ValueError,
            "expected tuple of length " + std::to_string(N) + ", but got tuple of length " + std::to_string(size));
    }
    std::array<std::string_view, N>& texts = out.tuples.emplace_back();
    for (std::size_t i = 0; i < N; ++i) texts[i] = str_view(PyTuple_GetItem(item, static_cast<Py_ssize_t>(i)));
    out.items.push_back(Ref::borrowed(item));
  });
  return out;
}

template StrTuples<2> to_str_tuples<2>(PyObject*);
template StrTuples<3> to_str_tuples<3>(PyObject*);

Ref new_u64(std::uint64_t value) { return Ref::checked(PyLong_FromUnsignedLongLong(value)); }

Ref new_f64(double value) { return Ref::checked(PyFloat_FromDouble(value)); }

Ref optional_str(const std::optional<std::string>& text) { return text ? new_str(*text) : Ref::borrowed(Py_None); }

Ref str_list(std::span<const std::string> texts) {
  return build_list(texts.size(), [&](std::size_t i) { return new_str(texts[i]); });
}

Ref str_triple_list(std::span<const std::array<std::string, 3>> triples) {
  return build_list(triples.size(), [&](std::size_t i) {
    const auto& t = triples[i];
    Ref a = new_str(t[0]), b = new_str(t[1]), c = new_str(t[2]);
    return Ref::checked(PyTuple_Pack(3, a.get(), b.get(), c.get()));
  });
}

Ref slug_score_list(std::span<const std::pair<std::string, double>> hits) {
  return build_list(hits.size(), [&](std::size_t i) {
    Ref slug = new_str(hits[i].first), score = new_f64(hits[i].second);
    return Ref::checked(PyTuple_Pack(2, slug.get(), score.get()));
  });
}

Ref float_list(std::span<const float> values) {
  return build_list(values.size(), [&](std::size_t i) { return new_f64(static_cast<double>(values[i])); });
}

}  // namespace varnoke::py
