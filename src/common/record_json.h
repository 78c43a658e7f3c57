// Reading and writing typed records (plan steps, columns, schemas, index keys, the snapshot):
// records as objects with named members in any order or as arrays of their values, externally
// tagged enumerations, and the reader's fixed messages.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_cursor.h"

namespace varnoke::record_json {

enum class VariantKind { Unit, Newtype, Tuple, Struct };

struct VariantName {
  std::string_view name;
  VariantKind kind;
};

inline std::string_view kind_text(VariantKind kind) {
  switch (kind) {
    case VariantKind::Unit: return "unit variant";
    case VariantKind::Newtype: return "newtype variant";
    case VariantKind::Tuple: return "tuple variant";
    case VariantKind::Struct: break;
  }
  return "struct variant";
}

// "<expected> with N element(s)".
inline std::string length_text(std::string_view expected, std::size_t n) {
  return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// "one of `A`, `B`, …".
inline std::string one_of(std::span<const VariantName> variants) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += variants[i].name;
    out += '`';
  }
  return out;
}

// Where a reader refuses a short array and a repeated member. The plan and schema readers place
// the length error past the closing `]` and the repeat error right after the member's name; the
// snapshot reader places the length error at the `]` and the repeat error past the colon.
enum class RefusalAt : std::uint8_t { PastBracketAtName, AtBracketPastColon };

// An array of exactly `n` values; fewer fail with the length message, more with the reader's
// trailing-characters message.
template <class F>
void read_tuple(JsonCursor& c, std::size_t n, std::string_view expected, std::string_view length, F&& read_elem,
                RefusalAt at = RefusalAt::PastBracketAtName) {
  c.begin_seq(expected);
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!c.next_element(first)) {
      if (at == RefusalAt::PastBracketAtName) c.end_seq();
      c.fail_invalid_length(i, length);
    }
    read_elem(i);
  }
  c.end_seq();
  c.leave();
}

// How a record member behaves when it is missing or null.
enum class Presence : std::uint8_t {
  Required,   // missing: refused
  Optional,   // missing or null: left as the caller set it, without calling the member's reader
  Defaulted,  // missing: left as the caller set it; present: read (null included)
  Ignored,    // skipped with whatever value it has
  Trailing,   // as Optional, but added after the record's array form was fixed: an array may end
              // before it, and the length message does not count it (it follows every other member)
};

struct FieldSpec {
  std::string_view name;
  Presence presence;
};

// The members of a record, in declared order.
struct RecordFields {
  std::span<const FieldSpec> fields;

  std::size_t size() const { return fields.size(); }
  std::string_view name(std::size_t i) const { return fields[i].name; }
  Presence presence(std::size_t i) const { return fields[i].presence; }
};

// Members named by `names`, the first `required` of them Required and the others Defaulted.
struct LeadingRequired {
  std::span<const std::string_view> names;
  std::size_t required;

  std::size_t size() const { return names.size(); }
  std::string_view name(std::size_t i) const { return names[i]; }
  Presence presence(std::size_t i) const { return i < required ? Presence::Required : Presence::Defaulted; }
};

// The members an array form of the record holds at most, the Trailing ones left out.
template <class Fields>
std::size_t array_size(const Fields& fields) {
  std::size_t n = fields.size();
  while (n > 0 && fields.presence(n - 1) == Presence::Trailing) --n;
  return n;
}

// Reads member `i` at the cursor with `read_field` unless its presence lets it pass: an Ignored
// member always, an Optional one given as null.
template <class Fields, class F>
void read_member(JsonCursor& c, const Fields& fields, std::size_t i, F& read_field) {
  const Presence presence = fields.presence(i);
  if (presence == Presence::Ignored) {
    c.skip_value();
    return;
  }
  if (presence == Presence::Optional || presence == Presence::Trailing) {
    auto ch = c.peek_ws();
    if (ch && *ch == 'n') {
      c.read_unit();
      return;
    }
  }
  read_field(i);
}

// A record: an object whose members are named by `fields` (any order; unknown names skipped with
// their values, repeats refused) or an array of the member values in declared order. A member the
// text lacks keeps the value the caller gave it beforehand, unless it is Required (and, in the array
// form, Optional). `expected` names the record in a type error, `length` in a length error (empty:
// "<expected> with N elements", N the number of members).
template <class Fields, class F>
void read_record(JsonCursor& c, const Fields& fields, std::string_view expected, std::string_view length,
                 F&& read_field, RefusalAt at = RefusalAt::PastBracketAtName) {
  auto ch = c.peek_ws();
  if (!ch) c.fail_peek("EOF while parsing a value");
  if (*ch == '[') {
    c.enter();
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (c.next_element(first)) {
        read_member(c, fields, i, read_field);
        continue;
      }
      for (std::size_t j = i; j < fields.size(); ++j) {
        const Presence p = fields.presence(j);
        if (p != Presence::Required && p != Presence::Optional) continue;
        if (at == RefusalAt::PastBracketAtName) c.end_seq();
        c.fail_invalid_length(j, length.empty() ? length_text(expected, array_size(fields)) : std::string(length));
      }
      break;
    }
    c.end_seq();
    c.leave();
    return;
  }
  if (*ch != '{') c.fail_invalid_type(expected);
  c.enter();
  std::bitset<64> seen;  // records have fewer members; test() and set() refuse a larger index
  bool first = true;
  while (auto key = c.next_key(first)) {
    std::size_t i = 0;
    while (i < fields.size() && fields.name(i) != *key) ++i;
    if (i == fields.size()) {
      c.read_colon();
      c.skip_value();
      continue;
    }
    if (at == RefusalAt::AtBracketPastColon) c.read_colon();
    if (seen.test(i)) c.fail_here("duplicate field `" + *key + "`");
    if (at == RefusalAt::PastBracketAtName) c.read_colon();
    seen.set(i);
    read_member(c, fields, i, read_field);
  }
  c.end_map();
  c.leave();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields.presence(i) == Presence::Required && !seen.test(i)) {
      c.fail_here("missing field `" + std::string(fields.name(i)) + "`");
    }
  }
}

// As above, for a record whose first `required` members are Required and the others Defaulted.
template <class F>
void read_record(JsonCursor& c, std::span<const std::string_view> fields, std::size_t required,
                 std::string_view expected, std::string_view length, F&& read_field) {
  read_record(c, LeadingRequired{fields, required}, expected, length, std::forward<F>(read_field));
}

template <class F>
void read_list(JsonCursor& c, F&& read_elem) {
  c.begin_seq("a sequence");
  bool first = true;
  while (c.next_element(first)) read_elem();
  c.end_seq();
  c.leave();
}

inline std::vector<std::string> read_text_list(JsonCursor& c) {
  std::vector<std::string> out;
  read_list(c, [&] { out.push_back(c.read_text()); });
  return out;
}

// Null or a value read by `read_some`.
template <class T, class F>
std::optional<T> read_optional(JsonCursor& c, F&& read_some) {
  auto ch = c.peek_ws();
  if (ch && *ch == 'n') {
    c.read_unit();
    return std::nullopt;
  }
  return read_some();
}

// The head of an externally tagged value: a bare name string (unit variants only) or `{"Name":`
// (entered, colon consumed). Returns the variant's index and whether an object was opened, which
// end_tag then closes.
struct Tag {
  std::size_t index;
  bool object;
};

inline Tag read_tag(JsonCursor& c, std::span<const VariantName> variants) {
  auto ch = c.peek_ws();
  if (!ch) c.fail_peek("EOF while parsing a value");
  bool object = false;
  if (*ch == '{') {
    c.enter();
    object = true;
    ch = c.peek_ws();
    if (!ch) c.fail_peek("EOF while parsing a value");
    if (*ch == '}') c.fail_peek("expected value");
    if (*ch != '"') c.fail_peek("key must be a string");
  } else if (*ch != '"') {
    c.fail_peek("expected value");
  }
  c.eat();
  std::string name = c.read_string_body();
  std::size_t i = 0;
  while (i < variants.size() && variants[i].name != name) ++i;
  if (i == variants.size()) c.fail_here("unknown variant `" + name + "`, expected " + one_of(variants));
  if (object) {
    c.read_colon();
  } else if (variants[i].kind != VariantKind::Unit) {
    c.fail_here("invalid type: unit variant, expected " + std::string(kind_text(variants[i].kind)));
  }
  return {i, object};
}

// The `}` that closes a tag object, with nothing before it.
inline void end_tag(JsonCursor& c) {
  auto ch = c.peek_ws();
  if (!ch) c.fail_here("EOF while parsing an object");
  if (*ch != '}') c.fail_here("expected value");
  c.eat();
  c.leave();
}

// Writes `"name":` after a comma unless it opens the object.
inline std::string& member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
  return out;
}

inline void write_text_list(const std::vector<std::string>& items, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(items[i], out);
  }
  out += ']';
}

}  // namespace varnoke::record_json
