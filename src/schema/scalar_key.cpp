/*
 * Turns JSON values into index keys, ranks them, and converts keys to JSON and to their stored
 * form and back. Values enter as borrowed views through scalar_key_view_of; from_view copies a
 * view into an owned key, and view() lends it out again. Comparison is defined once, on views, and
 * owned equality goes through it, so both forms rank alike. The numeric order of ScalarKind
 * carries weight: it ranks keys of different kinds and also matches the variant table used for
 * reading.
 */
#include "schema/scalar_key.h"

#include <array>
#include <bit>
#include <cmath>

#include "common/exact_number.h"
#include "common/json_value.h"
#include "common/record_json.h"

namespace varnoke {

namespace {

// The IEEE-754 total order as a signed integer: negative floats have their magnitude bits flipped.
std::int64_t total_order_bits(double d) {
  // The shift gives all ones for a negative double and zero otherwise; the unsigned shift then
  // clears the top bit, so the xor flips the magnitude but keeps the sign. Raw, -2.0 (0xC000...)
  // would rank above -1.0 (0xBFF0...); flipped they become 0xBFFF... and 0xC00F..., so -2.0 ranks
  // below.
  const auto x = std::bit_cast<std::int64_t>(d);
  return x ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(x >> 63) >> 1);
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

using record_json::VariantKind;
using record_json::VariantName;

// The order must follow ScalarKind, because deserialize_scalar_key casts the matched index
// straight to that enum.
constexpr std::array<VariantName, 4> kKeyVariants = {{
    {"Null", VariantKind::Unit},
    {"Bool", VariantKind::Newtype},
    {"Number", VariantKind::Newtype},
    {"Str", VariantKind::Newtype},
}};

}  // namespace

ScalarKey ScalarKey::from_view(ScalarKeyView view) {
  switch (view.kind) {
    case ScalarKind::Null: return null();
    case ScalarKind::Bool: return boolean(view.flag);
    case ScalarKind::Number: return number(view.num);
    case ScalarKind::Str: break;
  }
  return str(std::string(view.text));
}

// The text of a Str view points into this key, so the view must not outlive the key or a change to
// it.
ScalarKeyView ScalarKey::view() const {
  switch (kind()) {
    case ScalarKind::Null: return ScalarKeyView::null();
    case ScalarKind::Bool: return ScalarKeyView::boolean(as_bool());
    case ScalarKind::Number: return ScalarKeyView::number(as_number());
    case ScalarKind::Str: break;
  }
  return ScalarKeyView::str(as_str());
}

// Going through the key order lets a NaN key equal one with the same bits, which comparing the
// doubles with == would not.
bool ScalarKey::operator==(const ScalarKey& other) const { return compare_scalar_keys(view(), other.view()) == 0; }

int compare_scalar_keys(ScalarKeyView a, ScalarKeyView b) {
  if (a.kind != b.kind) return three_way(a.kind, b.kind);
  switch (a.kind) {
    case ScalarKind::Null: return 0;
    case ScalarKind::Bool: return three_way(a.flag, b.flag);
    case ScalarKind::Number: return three_way(total_order_bits(a.num), total_order_bits(b.num));
    case ScalarKind::Str: break;
  }
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool key_may_round(ScalarKeyView key) { return key.kind == ScalarKind::Number && may_round(key.num); }

std::optional<ScalarKeyView> scalar_key_view_of(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return ScalarKeyView::null();
    case json::Kind::Bool: return ScalarKeyView::boolean(value.as_bool());
    case json::Kind::UInt:
    case json::Kind::Int:
    // Integers too are keyed as doubles, so 9007199254740993 shares the key of 9007199254740992.
    case json::Kind::Double: return ScalarKeyView::number(value.as_f64());
    case json::Kind::String: return ScalarKeyView::str(value.as_string());
    case json::Kind::Array:
    case json::Kind::Object: break;
  }
  return std::nullopt;
}

std::optional<ScalarKey> scalar_key_from_json(const json::Value& value) {
  auto view = scalar_key_view_of(value);
  if (!view) return std::nullopt;
  return ScalarKey::from_view(*view);
}

std::optional<ScalarKeyView> node_scalar_key(const json::Value& payload, std::string_view field) {
  const json::Value* member = payload.get(field);
  if (member == nullptr) return ScalarKeyView::null();
  return scalar_key_view_of(*member);
}

json::Value scalar_key_to_json(const ScalarKey& key) {
  switch (key.kind()) {
    case ScalarKind::Null: return json::Value();
    case ScalarKind::Bool: return json::Value(key.as_bool());
    // JSON has no form for NaN or the infinities, so such a key cannot be recovered from this
    // value.
    case ScalarKind::Number: return std::isfinite(key.as_number()) ? json::Value(key.as_number()) : json::Value();
    case ScalarKind::Str: break;
  }
  return json::Value(key.as_str());
}

void write_scalar_key(const ScalarKey& key, std::string& out) {
  switch (key.kind()) {
    case ScalarKind::Null: out += "\"Null\""; return;
    // Null and Bool are complete here and return; Number and Str break to share the closing brace.
    case ScalarKind::Bool: out += key.as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}"; return;
    case ScalarKind::Number:
      out += "{\"Number\":";
      json::write_f64(key.as_number(), out);
      break;
    case ScalarKind::Str:
      out += "{\"Str\":";
      json::write_string(key.as_str(), out);
      break;
  }
  out += '}';
}

ScalarKey deserialize_scalar_key(JsonCursor& c) {
  const auto tag = record_json::read_tag(c, kKeyVariants);
  // A bare tag such as "Null" has no value to read and no object to close, so end_tag is skipped.
  if (!tag.object) return ScalarKey::null();
  ScalarKey key;
  switch (static_cast<ScalarKind>(tag.index)) {
    case ScalarKind::Null: c.read_unit(); break;
    case ScalarKind::Bool: key = ScalarKey::boolean(c.read_bool()); break;
    // Built through number(), so a stored -0.0 is folded to 0.0 like any new key.
    case ScalarKind::Number: key = ScalarKey::number(c.read_f64()); break;
    case ScalarKind::Str: key = ScalarKey::str(c.read_text()); break;
  }
  record_json::end_tag(c);
  return key;
}

}  // namespace varnoke
