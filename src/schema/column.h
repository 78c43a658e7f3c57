// A declared column of a table (FieldDef): its name, type, flags, optional name-based UUID default
// and optional generated expression (GenExpr), with the compact JSON form in which columns travel
// in the log and the snapshot. Columns are plain values; a schema holds its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/box.h"

namespace varnoke {

namespace json {
class Value;
}
class JsonCursor;

enum class ColumnType : std::uint8_t { Text, Integer, Real, Bool, Timestamptz, Geo, Vector, Json };

// "Text", "Integer", … : the JSON text and the name in messages.
std::string_view column_type_name(ColumnType type);
// TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, JSON.
std::string_view column_type_sql_word(ColumnType type);
// Whether a non-null value is of a kind the type accepts (null is accepted by every type).
bool column_type_accepts(ColumnType type, const json::Value& value);

// The expression of a generated column; it always yields a text.
struct GenExpr {
  struct Field {
    std::string name;
    bool operator==(const Field&) const = default;
  };
  struct Lit {
    std::string text;
    bool operator==(const Lit&) const = default;
  };
  struct Concat {
    std::vector<GenExpr> parts;
    bool operator==(const Concat&) const = default;
  };
  struct ConcatWs {
    std::string separator;
    std::vector<GenExpr> parts;
    bool operator==(const ConcatWs&) const = default;
  };
  struct Lower {
    Box<GenExpr> part;
    bool operator==(const Lower&) const = default;
  };
  struct Upper {
    Box<GenExpr> part;
    bool operator==(const Upper&) const = default;
  };
  struct Coalesce {
    std::vector<GenExpr> parts;
    bool operator==(const Coalesce&) const = default;
  };

  using Variant = std::variant<Field, Lit, Concat, ConcatWs, Lower, Upper, Coalesce>;

  template <class T>
  requires is_alternative_of<std::remove_cvref_t<T>, Variant>::value GenExpr(T&& alternative)
      : v(std::forward<T>(alternative)) {}

  bool operator==(const GenExpr&) const = default;

  Variant v;
};

struct FieldDef {
  std::string name;
  ColumnType ty = ColumnType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  std::optional<std::pair<std::string, std::string>> default_uuid5;  // (namespace, name)
  std::optional<GenExpr> generated;

  bool operator==(const FieldDef&) const = default;
};

// Writers append compact JSON and cannot fail: a FieldDef as an object with all eight members in
// declared order, a GenExpr as a one-member object named after its variant.
void write_field_def(const FieldDef& def, std::string& out);
void write_gen_expr(const GenExpr& expr, std::string& out);

// Readers at the cursor's position; they throw JsonError with the reader's message. A FieldDef is
// an object (any member order, "default_uuid4", "default_uuid5" and "generated" optional) or an
// array of five to eight values in declared order. A ColumnType is its name, or {"Name":null}.
FieldDef deserialize_field_def(JsonCursor& cursor);
ColumnType deserialize_column_type(JsonCursor& cursor);
GenExpr deserialize_gen_expr(JsonCursor& cursor);

}  // namespace varnoke
