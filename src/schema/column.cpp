/*
 * Converts column definitions and generated-column expressions to and from compact JSON, and maps
 * column types to their names and accepted values. Writers append to a caller's string, readers
 * advance a shared cursor, and both sides recurse through nested expressions. They agree only
 * because the tables below list names in the order of the enum, the variant and the reader's case
 * numbers, so a new type, variant or member has to be entered at the same position everywhere.
 */
#include "schema/column.h"

#include <array>

#include "common/json_value.h"
#include "common/record_json.h"

namespace varnoke {

namespace {

using record_json::VariantKind;
using record_json::VariantName;

// Indexed by the numeric value of `ColumnType` when writing, and a name's position is cast back to
// the enum when reading. Moving a row would therefore change the meaning of columns already stored
// by name.
constexpr std::array<VariantName, 8> kColumnTypes = {{
    {"Text", VariantKind::Unit},
    {"Integer", VariantKind::Unit},
    {"Real", VariantKind::Unit},
    {"Bool", VariantKind::Unit},
    {"Timestamptz", VariantKind::Unit},
    {"Geo", VariantKind::Unit},
    {"Vector", VariantKind::Unit},
    {"Json", VariantKind::Unit},
}};

// Same order as `ColumnType`; only the spelling differs, as in BOOLEAN for Bool.
constexpr std::array<std::string_view, 8> kSqlWords = {"TEXT",        "INTEGER", "REAL",   "BOOLEAN",
                                                       "TIMESTAMPTZ", "GEO",     "VECTOR", "JSON"};

// A row's position is both the index of the alternative in `GenExpr::Variant` and the case number
// in `read_gen_content`. The kind tells the tag reader what form of content the variant has.
constexpr std::array<VariantName, 7> kGenVariants = {{
    {"Field", VariantKind::Newtype},
    {"Lit", VariantKind::Newtype},
    {"Concat", VariantKind::Newtype},
    {"ConcatWs", VariantKind::Tuple},
    {"Lower", VariantKind::Newtype},
    {"Upper", VariantKind::Newtype},
    {"Coalesce", VariantKind::Newtype},
}};

// The positions are the case numbers in `deserialize_field_def`, and also the order in which array
// elements are read.
constexpr std::string_view kFieldDefMembers[] = {
    "name", "ty", "is_primary_key", "is_timestamptz", "default_now", "default_uuid4", "default_uuid5", "generated"};
// The first five members must be present; the rest may be missing and then keep the defaults of
// `FieldDef`. An optional member can thus only be added after these five.
constexpr std::size_t kFieldDefRequired = 5;

void write_bool(bool b, std::string& out) { out += b ? "true" : "false"; }

void write_parts(const std::vector<GenExpr>& parts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    write_gen_expr(parts[i], out);
  }
  out += ']';
}

// Writes just the content of a variant; `write_gen_expr` has already put the opening brace and the
// name before it. For a `ConcatWs` with separator "-" and one `Field` "a" the content is
// ["-",[{"Field":"a"}]].
struct GenWriter {
  std::string& out;

  void operator()(const GenExpr::Field& e) { json::write_string(e.name, out); }
  void operator()(const GenExpr::Lit& e) { json::write_string(e.text, out); }
  void operator()(const GenExpr::Concat& e) { write_parts(e.parts, out); }
  void operator()(const GenExpr::ConcatWs& e) {
    out += '[';
    json::write_string(e.separator, out);
    out += ',';
    write_parts(e.parts, out);
    out += ']';
  }
  void operator()(const GenExpr::Lower& e) { write_gen_expr(*e.part, out); }
  void operator()(const GenExpr::Upper& e) { write_gen_expr(*e.part, out); }
  void operator()(const GenExpr::Coalesce& e) { write_parts(e.parts, out); }
};

// Each element is a complete tagged expression, so lists nest through `deserialize_gen_expr`. An
// empty list gives no parts.
std::vector<GenExpr> read_parts(JsonCursor& c) {
  std::vector<GenExpr> parts;
  record_json::read_list(c, [&] { parts.push_back(deserialize_gen_expr(c)); });
  return parts;
}

// `variant` is a row of `kGenVariants`. The cursor stands at the content, and the caller closes
// the object around it.
GenExpr read_gen_content(JsonCursor& c, std::size_t variant) {
  switch (variant) {
    case 0: return GenExpr::Field{c.read_text()};
    case 1: return GenExpr::Lit{c.read_text()};
    case 2: return GenExpr::Concat{read_parts(c)};
    case 3: {
      GenExpr::ConcatWs e;
      const std::string expected = "tuple variant GenExpr::ConcatWs";
      // The callback gets the element's position: first the separator, then the list of parts,
      // mirroring `GenWriter`.
      record_json::read_tuple(c, 2, expected, record_json::length_text(expected, 2), [&](std::size_t i) {
        if (i == 0) {
          e.separator = c.read_text();
        } else {
          e.parts = read_parts(c);
        }
      });
      return e;
    }
    case 4: return GenExpr::Lower{deserialize_gen_expr(c)};
    case 5: return GenExpr::Upper{deserialize_gen_expr(c)};
    default: break;
  }
  // Reached for the last row, `Coalesce`; having it after the switch leaves no path without a
  // return.
  return GenExpr::Coalesce{read_parts(c)};
}

std::pair<std::string, std::string> read_uuid5_pair(JsonCursor& c) {
  std::pair<std::string, std::string> pair;
  record_json::read_tuple(c, 2, "a tuple of size 2", "a tuple of size 2",
                          [&](std::size_t i) { (i == 0 ? pair.first : pair.second) = c.read_text(); });
  return pair;
}

}  // namespace

std::string_view column_type_name(ColumnType type) { return kColumnTypes[static_cast<std::size_t>(type)].name; }

std::string_view column_type_sql_word(ColumnType type) { return kSqlWords[static_cast<std::size_t>(type)]; }

// Checks only the JSON kind, not the content: Integer also takes 1.5, Timestamptz takes a string
// that is no date, and Vector does not look at its elements.
bool column_type_accepts(ColumnType type, const json::Value& value) {
  if (value.is_null()) return true;
  switch (type) {
    case ColumnType::Text: return value.is_string();
    case ColumnType::Integer:
    case ColumnType::Real: return value.is_number();
    case ColumnType::Bool: return value.is_bool();
    case ColumnType::Timestamptz: return value.is_number() || value.is_string();
    case ColumnType::Geo: return value.is_array() || value.is_object();
    case ColumnType::Vector: return value.is_array();
    case ColumnType::Json: break;
  }
  return true;
}

void write_gen_expr(const GenExpr& expr, std::string& out) {
  record_json::member(out += '{', kGenVariants[expr.v.index()].name, true);
  std::visit(GenWriter{out}, expr.v);
  out += '}';
}

void write_field_def(const FieldDef& def, std::string& out) {
  using record_json::member;
  out += '{';
  json::write_string(def.name, member(out, "name", true));
  json::write_string(column_type_name(def.ty), member(out, "ty"));
  write_bool(def.is_primary_key, member(out, "is_primary_key"));
  write_bool(def.is_timestamptz, member(out, "is_timestamptz"));
  write_bool(def.default_now, member(out, "default_now"));
  write_bool(def.default_uuid4, member(out, "default_uuid4"));
  // An unset default is written as null rather than left out, so the object has the same members
  // for every column.
  member(out, "default_uuid5");
  if (def.default_uuid5) {
    out += '[';
    json::write_string(def.default_uuid5->first, out);
    out += ',';
    json::write_string(def.default_uuid5->second, out);
    out += ']';
  } else {
    out += "null";
  }
  member(out, "generated");
  if (def.generated) {
    write_gen_expr(*def.generated, out);
  } else {
    out += "null";
  }
  out += '}';
}

ColumnType deserialize_column_type(JsonCursor& c) {
  const auto tag = record_json::read_tag(c, kColumnTypes);
  // A bare name is complete once the tag is read; only the object form still has a null and a
  // closing brace to consume.
  if (tag.object) {
    c.read_unit();
    record_json::end_tag(c);
  }
  return static_cast<ColumnType>(tag.index);
}

// Unlike a column type, no expression variant is a bare name, so content and an end are read for
// every tag.
GenExpr deserialize_gen_expr(JsonCursor& c) {
  const auto tag = record_json::read_tag(c, kGenVariants);
  GenExpr expr = read_gen_content(c, tag.index);
  record_json::end_tag(c);
  return expr;
}

FieldDef deserialize_field_def(JsonCursor& c) {
  FieldDef def;
  const std::string_view expected = "struct FieldDef";
  record_json::read_record(
      c, kFieldDefMembers, kFieldDefRequired, expected, "struct FieldDef with 8 elements", [&](std::size_t i) {
        switch (i) {
          case 0: def.name = c.read_text(); break;
          case 1: def.ty = deserialize_column_type(c); break;
          case 2: def.is_primary_key = c.read_bool(); break;
          case 3: def.is_timestamptz = c.read_bool(); break;
          case 4: def.default_now = c.read_bool(); break;
          case 5: def.default_uuid4 = c.read_bool(); break;
          // `read_optional` lets null stand for no value here, which is what the writer puts for
          // an unset member.
          case 6:
            def.default_uuid5 =
                record_json::read_optional<std::pair<std::string, std::string>>(c, [&] { return read_uuid5_pair(c); });
            break;
          default:
            def.generated = record_json::read_optional<GenExpr>(c, [&] { return deserialize_gen_expr(c); });
            break;
        }
      });
  return def;
}

}  // namespace varnoke
