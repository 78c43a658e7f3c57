// How each member type of a JSON record is written and read, for the plan's JSON form and the
// snapshot alike: one codec per type, `Codec<T>`, with `write(value, out)` and `read(cursor)`; a
// member type without a codec does not compile. A container hands extra reader arguments (a
// reader's context) on to its elements' codecs that take them. Floats are written by
// json::write_f64/write_f32 (a non-finite one as null) and read back strictly; an optional is its
// value or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/exact_number.h"
#include "common/json_cursor.h"
#include "common/json_value.h"
#include "common/record_json.h"
#include "plan/plan_json.h"
#include "vector/metric.h"

namespace varnoke {

template <class T>
struct Codec;

namespace json_codec {

inline void write_u64(std::uint64_t v, std::string& out) { out += std::to_string(v); }

// Reads with `C`, handing on the reader arguments to a codec that takes them.
template <class C, class... Context>
auto read_with(JsonCursor& c, const Context&... context) {
  if constexpr (requires { C::read(c, context...); }) {
    return C::read(c, context...);
  } else {
    return C::read(c);
  }
}

// A type whose JSON form its own functions write and read.
template <class T, void (*kWrite)(const T&, std::string&), T (*kRead)(JsonCursor&)>
struct FunctionCodec {
  static void write(const T& v, std::string& out) { kWrite(v, out); }
  static T read(JsonCursor& c) { return kRead(c); }
};

// `[a,b,…]` of the elements, each through `C`.
template <class T, class C = Codec<T>>
struct ListCodec {
  static void write(const std::vector<T>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      C::write(items[i], out);
    }
    out += ']';
  }
  template <class... Context>
  static std::vector<T> read(JsonCursor& c, const Context&... context) {
    std::vector<T> out;
    record_json::read_list(c, [&] { out.push_back(read_with<C>(c, context...)); });
    return out;
  }
};

}  // namespace json_codec

template <>
struct Codec<std::string> {
  static void write(const std::string& v, std::string& out) { json::write_string(v, out); }
  static std::string read(JsonCursor& c) { return c.read_text(); }
};
template <>
struct Codec<json::Value> {
  static void write(const json::Value& v, std::string& out) { json::write(v, out); }
  static json::Value read(JsonCursor& c) { return c.read_value(); }
};
template <>
struct Codec<std::uint64_t> {
  static void write(std::uint64_t v, std::string& out) { json_codec::write_u64(v, out); }
  static std::uint64_t read(JsonCursor& c) { return c.read_u64(); }
};
template <>
struct Codec<std::uint32_t> {
  static void write(std::uint32_t v, std::string& out) { json_codec::write_u64(v, out); }
  static std::uint32_t read(JsonCursor& c) { return c.read_u32(); }
};
template <>
struct Codec<bool> {
  static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
  static bool read(JsonCursor& c) { return c.read_bool(); }
};
template <>
struct Codec<double> {
  static void write(double v, std::string& out) { json::write_f64(v, out); }
  static double read(JsonCursor& c) { return c.read_f64(); }
};
// An integer as its digits, a float as write_f64 writes it; read back as the reader makes it.
template <>
struct Codec<ExactNumber> {
  static void write(const ExactNumber& v, std::string& out) {
    if (v.is_integer()) {
      json::write(v.value(), out);
    } else {
      json::write_f64(v.approx, out);
    }
  }
  static ExactNumber read(JsonCursor& c) { return ExactNumber::of(c.read_number_as("f64").value()); }
};
template <>
struct Codec<float> {
  static void write(float v, std::string& out) { json::write_f32(v, out); }
  static float read(JsonCursor& c) { return c.read_f32(); }
};
template <>
struct Codec<Metric> {
  static void write(Metric v, std::string& out) { json::write_string(metric_name(v), out); }
  static Metric read(JsonCursor& c) { return deserialize_metric(c); }
};
template <class T>
struct Codec<std::vector<T>> : json_codec::ListCodec<T> {};
template <class T>
struct Codec<std::optional<T>> {
  static void write(const std::optional<T>& v, std::string& out) {
    if (v) {
      Codec<T>::write(*v, out);
    } else {
      out += "null";
    }
  }
  template <class... Context>
  static std::optional<T> read(JsonCursor& c, const Context&... context) {
    return record_json::read_optional<T>(c, [&] { return json_codec::read_with<Codec<T>>(c, context...); });
  }
};

}  // namespace varnoke
