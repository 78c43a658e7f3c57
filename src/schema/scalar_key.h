// The key of an ordered index and its one total order: Null < Bool < Number < Str; false before
// true; numbers by the IEEE-754 total order; strings bytewise, a prefix first. Every number key is
// made through ScalarKey::number or ScalarKeyView::number, which fold -0.0 into 0.0: every other
// comparison in the engine treats the two as equal, so an index must too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnoke {

namespace json {
class Value;
}
class JsonCursor;

enum class ScalarKind : std::uint8_t { Null, Bool, Number, Str };

// A key that borrows its text: what lookups and comparisons take, so a probe copies nothing.
struct ScalarKeyView {
  ScalarKind kind = ScalarKind::Null;
  bool flag = false;
  double num = 0;
  std::string_view text;

  static ScalarKeyView null() { return {}; }
  static ScalarKeyView boolean(bool b) { return {ScalarKind::Bool, b, 0, {}}; }
  static ScalarKeyView number(double d) { return {ScalarKind::Number, false, d == 0.0 ? 0.0 : d, {}}; }
  static ScalarKeyView str(std::string_view s) { return {ScalarKind::Str, false, 0, s}; }
};

class ScalarKey {
 public:
  ScalarKey() = default;  // Null
  static ScalarKey null() { return ScalarKey(); }
  static ScalarKey boolean(bool b) { return ScalarKey(Data(b)); }
  static ScalarKey number(double d) { return ScalarKey(Data(d == 0.0 ? 0.0 : d)); }
  static ScalarKey str(std::string s) { return ScalarKey(Data(std::move(s))); }
  // An owned copy of the view.
  static ScalarKey from_view(ScalarKeyView view);

  ScalarKind kind() const { return static_cast<ScalarKind>(data_.index()); }
  bool as_bool() const { return std::get<bool>(data_); }
  double as_number() const { return std::get<double>(data_); }
  const std::string& as_str() const { return std::get<std::string>(data_); }
  ScalarKeyView view() const;

  // Equal exactly when the key order ranks the two keys equal.
  bool operator==(const ScalarKey& other) const;

 private:
  using Data = std::variant<std::monostate, bool, double, std::string>;
  explicit ScalarKey(Data data) : data_(std::move(data)) {}
  Data data_;
};

// Negative, zero or positive as `a` sorts below, with or above `b`.
int compare_scalar_keys(ScalarKeyView a, ScalarKeyView b);

// Whether a key stands for several numbers: a Number of 2^53 or more in size, the double that many
// integers round to. Only the stored values tell its nodes' numbers apart.
bool key_may_round(ScalarKeyView key);

// The key order as a transparent less-than over owned keys and views.
struct ScalarKeyLess {
  using is_transparent = void;
  static ScalarKeyView as_view(const ScalarKey& k) { return k.view(); }
  static ScalarKeyView as_view(ScalarKeyView v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return compare_scalar_keys(as_view(a), as_view(b)) < 0;
  }
};

// The key of a JSON value: null, a boolean, any number as f64, a string (borrowed from `value`);
// none for an array or an object.
std::optional<ScalarKeyView> scalar_key_view_of(const json::Value& value);
// The same as an owned key.
std::optional<ScalarKey> scalar_key_from_json(const json::Value& value);

// A node's key for an indexed field: the payload's top-level member of exactly that name (no path
// syntax). A payload that is not an object, or lacks the member, gives Null; so the Null key holds
// both nodes whose field is null and nodes that lack it. An array or object member gives none.
std::optional<ScalarKeyView> node_scalar_key(const json::Value& payload, std::string_view field);

// The key as a JSON value: null, a boolean, a number (null when not finite) or a string.
json::Value scalar_key_to_json(const ScalarKey& key);

// The persisted form of stored index entries: "Null", {"Bool":b}, {"Number":x} (null when not
// finite) or {"Str":"s"}, compact.
void write_scalar_key(const ScalarKey& key, std::string& out);
// Reads the persisted form at the cursor; throws JsonError.
ScalarKey deserialize_scalar_key(JsonCursor& cursor);

}  // namespace varnoke
