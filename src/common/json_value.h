// The JSON value of the whole engine: payloads, metadata, parameters, result rows and every record
// written as JSON. Objects keep their members in ascending bytewise order of their names, so a value
// written out lists its members in that order. Numbers keep their kind: an unsigned 64-bit integer,
// a negative signed 64-bit integer or a 64-bit float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnoke::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;

// Members sorted by name (bytewise), names unique.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& set(std::string name, Value value);
  bool erase(std::string_view name);

  inline std::size_t size() const;
  inline bool empty() const;
  inline void reserve(std::size_t n);
  inline const_iterator begin() const;
  inline const_iterator end() const;
  inline iterator begin();
  inline iterator end();

  // Appends without keeping order; call finish_unsorted() once after a run of these. A later
  // duplicate name replaces the earlier one.
  inline void push_unsorted(std::string name, Value value);
  void finish_unsorted();

  // Moves the members of [first, last) into a new object, sorted; a later duplicate name wins.
  static Object from_unsorted(Member* first, Member* last);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  // Defined below Member: building the variant needs Member complete.
  Value() = default;
  inline Value(std::nullptr_t);
  inline Value(bool b);
  inline Value(double d);
  inline Value(int v);
  inline Value(std::int64_t v);
  inline Value(std::uint64_t v);
  inline Value(std::string s);
  inline Value(std::string_view s);
  inline Value(const char* s);
  inline Value(Array a);
  inline Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::UInt || k == Kind::Int || k == Kind::Double;
  }
  bool is_u64() const { return kind() == Kind::UInt; }
  bool is_i64() const {
    return kind() == Kind::Int || (kind() == Kind::UInt && std::get<std::uint64_t>(data_) <= INT64_MAX);
  }
  bool is_f64() const { return kind() == Kind::Double; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  // Valid when is_i64().
  std::int64_t as_i64() const {
    return kind() == Kind::Int ? std::get<std::int64_t>(data_)
                               : static_cast<std::int64_t>(std::get<std::uint64_t>(data_));
  }
  // Any number as a 64-bit float; 0.0 for a non-number.
  double as_f64() const {
    switch (kind()) {
      case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(data_));
      case Kind::Int: return static_cast<double>(std::get<std::int64_t>(data_));
      case Kind::Double: return std::get<double>(data_);
      default: return 0.0;
    }
  }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member lookup on an object; nullptr for a missing member or a non-object.
  const Value* get(std::string_view name) const { return is_object() ? as_object().find(name) : nullptr; }

  // Same kind and same content (1 and 1.0 differ, as do 1 and true).
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
};

// The Value constructors and the small Object members, defined here where Member is complete.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(int v) : Value(static_cast<std::int64_t>(v)) {}
inline Value::Value(std::int64_t v) {
  if (v >= 0) data_ = static_cast<std::uint64_t>(v);
  else data_ = v;
}
inline Value::Value(std::uint64_t v) : data_(v) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline void Object::push_unsorted(std::string name, Value value) {
  members_.push_back(Member{std::move(name), std::move(value)});
}

// Reading and writing JSON text (json_reader.cpp, json_writer.cpp).

// Parses one JSON value; refuses trailing non-whitespace and objects/arrays nested 128 or more
// deep. Throws JsonError with the reader's message and 1-based line and byte column.
Value parse(std::string_view text);
// parse(), with none for text that does not parse.
std::optional<Value> parse_or_none(std::string_view text);

// Compact text, members in stored (sorted) order, floats in the engine's float format.
std::string to_string(const Value& value);
void write(const Value& value, std::string& out);
// A JSON string literal with only `"`, `\` and characters below 0x20 escaped.
void write_string(std::string_view text, std::string& out);
// Shortest round-trip digits; positional for first-digit exponents -5..15, whole numbers end in
// ".0", otherwise an exponent with its sign (1e+16, 2.5e-7); NaN and infinities as null.
void write_f64(double value, std::string& out);
// As write_f64 for a 32-bit float, positional for first-digit exponents -6..12.
void write_f32(float value, std::string& out);

}  // namespace varnoke::json
