/*
 * Decodes an encoded column name once, in the Column constructor, and then evaluates the result
 * against one document at a time. Decoding strips the aliases, picks a kind by prefix and fills
 * just the fields that kind needs; resolve switches on the kind and returns a pointer into the
 * document, the column or the caller's scratch value. A null pointer means the column has no
 * value, which differs from a pointer to a JSON null. The free functions at the end answer
 * questions about a name without building a Column.
 */
#include "plan/columns.h"

#include <charconv>
#include <utility>

#include "common/error.h"
#include "common/unicode.h"
#include "geo/geometry.h"
#include "plan/cond.h"
#include "plan/plan_json.h"
#include "plan/value_order.h"
#include "schema/functions.h"

namespace varnoke {

namespace {

// No prefix here begins another one, so the order in which they are tested does not change the
// outcome. Matching is case-sensitive.
constexpr std::string_view kAs = "__AS__";
constexpr std::string_view kAgg = "__AGG__";
constexpr std::string_view kCase = "__CASE__";
constexpr std::string_view kPathText = "__JP_TEXT__";
constexpr std::string_view kPathObject = "__JP_OBJ__";
constexpr std::string_view kCentroid = "__ST_Centroid__";
constexpr std::string_view kAsGeoJson = "__ST_AsGeoJSON__";
constexpr std::string_view kFunc = "__FUNC__";

const json::Value kNull;

// The length of one "__AS__" alias 0x01 prefix; 0 when the name has none.
std::size_t alias_length(std::string_view name) {
  if (!name.starts_with(kAs)) return 0;
  // The search starts after the prefix, and the length includes the 0x01 byte: for "__AS__", "x",
  // 0x01 it is 6 + 1 + 1 = 8.
  const std::size_t cut = name.find('\x01', kAs.size());
  return cut == std::string_view::npos ? 0 : cut + 1;
}

// Strips "__AS__" alias 0x01 prefixes; a prefix without the 0x01 byte stays part of the name.
std::string_view strip_aliases(std::string_view name) {
  for (std::size_t n = alias_length(name); n > 0; n = alias_length(name)) name.remove_prefix(n);
  return name;
}

// Accepts decimal digits only: an empty text, a sign, trailing characters ("12a") or a value
// beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// SUBSTRING's encoded call ends with "{start}_{length}" in one piece.
bool decode_substring_positions(std::string_view piece, std::vector<json::Value>& args) {
  std::size_t cut = piece.find('_');
  if (cut == std::string_view::npos) return false;
  auto start = parse_u64(piece.substr(0, cut));
  auto length = parse_u64(piece.substr(cut + 1));
  // Both numbers are checked before either is added, so a failed decode leaves args untouched and
  // the caller can add the piece as text.
  if (!start || !length) return false;
  args.emplace_back(*start);
  args.emplace_back(*length);
  return true;
}

// The lower-cased function of an aggregate's name after "__AGG__"; COUNTD's rows are counts.
std::string aggregate_output_name(std::string_view rest) {
  const std::string lower = unicode::to_lower(rest.substr(0, rest.find("__")));
  return lower == "countd" ? "count" : lower;
}

std::string output_name_of(std::string_view name) {
  // "__AS__" is the shortest prefix, so a shorter name cannot carry any of them.
  if (name.size() < kAs.size()) return std::string(name);
  if (name.starts_with(kAs)) {
    // Only the outermost alias counts; a name nested under x and then y is output as x.
    const std::string_view rest = name.substr(kAs.size());
    return std::string(rest.substr(0, rest.find('\x01')));
  }
  if (name.starts_with(kAgg)) return aggregate_output_name(name.substr(kAgg.size()));
  // The prefix itself ends in "__", so rfind always finds one: "__JP_TEXT__a__b" gives "b".
  if (name.starts_with(kPathText) || name.starts_with(kPathObject))
    return std::string(name.substr(name.rfind("__") + 2));
  if (name.starts_with(kCase)) return "case";
  if (name.starts_with(kAsGeoJson)) return std::string(name.substr(kAsGeoJson.size()));
  return std::string(name);
}

const json::Value* member_of(const json::Value& document, std::string_view name) {
  return document.is_object() ? document.as_object().find(name) : nullptr;
}

}  // namespace

std::vector<std::string_view> split_encoded(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t cut = text.find("__");
    // The text after the last separator is pushed too, so the result has at least one piece:
    // "a__b" gives "a" and "b", and an empty text gives one empty piece.
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 2);
  }
}

Column::Column(std::string name) : name_(std::move(name)) {
  output_ = output_name_of(name_);
  // Kept as an offset, not a view, so it stays right when the column and its name are copied or
  // moved.
  unaliased_at_ = alias_length(name_);
  // Looks under one alias only, while decode below strips them all. An aggregate under two aliases
  // therefore has kind Aggregate but no aggregate().
  aggregate_ = aggregate_column(unaliased());
  plain_ = is_plain_field(name_);
  decode(strip_aliases(name_));
}

void Column::decode(std::string_view name) {
  if (name.starts_with(kAgg)) {
    kind_ = Kind::Aggregate;
  } else if (name.starts_with(kCase)) {
    // An unreadable CASE text is null for every row.
    try {
      case_ = std::make_shared<const PlainCase>(parse_plain_case(name.substr(kCase.size())));
      kind_ = Kind::Case;
    } catch (const JsonError&) {
      // constant_ is never assigned, so it keeps its default JSON null.
      kind_ = Kind::Constant;
    }
  } else if (is_json_path(name)) {
    bool text = name.starts_with(kPathText);
    kind_ = text ? Kind::PathText : Kind::PathObject;
    for (std::string_view s : split_encoded(name.substr(text ? kPathText.size() : kPathObject.size()))) {
      segments_.emplace_back(s);
    }
  } else if (name.starts_with(kCentroid)) {
    kind_ = Kind::Centroid;
  } else if (name.starts_with(kAsGeoJson)) {
    kind_ = Kind::AsGeoJson;
    member_ = name.substr(kAsGeoJson.size());
  } else if (name.starts_with(kFunc)) {
    decode_function(name.substr(kFunc.size()));
  } else {
    kind_ = Kind::Member;
    member_ = name;
  }
}

void Column::decode_function(std::string_view encoded) {
  std::vector<std::string_view> pieces = split_encoded(encoded);
  // A function name without any argument piece leaves the kind Absent, so the column has no value
  // for any document.
  if (pieces.size() < 2) return;  // Absent
  kind_ = Kind::Function;
  auto fn = scalar_function_id(pieces[0]);
  if (!fn) return;  // unknown: null for object documents
  function_ = static_cast<int>(*fn);
  // The last piece is held back because it may be SUBSTRING's positions: pieces "name" and "2_3"
  // become the arguments "name", 2 and 3. With fewer than three pieces, "2_3" is the sole argument
  // and stays text, as does a last piece that does not parse.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) args_.emplace_back(pieces[i]);
  if (!(*fn == ScalarFunction::Substring && pieces.size() >= 3 && decode_substring_positions(pieces.back(), args_))) {
    args_.emplace_back(pieces.back());
  }
}

const json::Value* Column::walk_path(const json::Value& document) const {
  const json::Value* current = &document;
  for (const std::string& segment : segments_) {
    // member_of gives null for anything but an object, so a path stops at an array or a scalar,
    // and a missing step ends the walk without a value.
    current = member_of(*current, segment);
    if (current == nullptr) return nullptr;
  }
  return current;
}

const json::Value* Column::eval_case(const json::Value& document) const {
  for (const auto& [cond, result] : case_->branches) {
    const json::Value* v = member_of(document, cond.field);
    // A missing member compares as JSON null. The result pointer refers into the shared CASE
    // record, so it is valid only while a column holding that record lives.
    if (compare_values_op(v != nullptr ? *v : kNull, cond.op, cond.val)) return &result;
  }
  return &case_->else_val;
}

const json::Value* Column::eval_function(const json::Value& document, json::Value& scratch) const {
  // A document that is not an object has no value here, even for an unknown function, which
  // otherwise gives null.
  if (!document.is_object()) return nullptr;
  scratch = function_ < 0 ? json::Value()
                          : eval_scalar_function(static_cast<ScalarFunction>(function_), args_, &document.as_object());
  return &scratch;
}

const json::Value* Column::resolve(const json::Value& document, json::Value& scratch) const {
  switch (kind_) {
    case Kind::Member: return member_of(document, member_);
    case Kind::Aggregate:
    case Kind::Absent: return nullptr;
    case Kind::Constant: return &constant_;
    case Kind::Case: return eval_case(document);
    case Kind::PathObject: return walk_path(document);
    case Kind::PathText: {
      const json::Value* v = walk_path(document);
      // A string is returned as it is, without JSON quotes; other values are serialized, so 5
      // becomes "5" and a JSON null becomes the text "null".
      if (v == nullptr || v->is_string()) return v;
      scratch = json::Value(json::to_string(*v));
      return &scratch;
    }
    case Kind::Centroid: {
      auto centroid = geometry_centroid(document);
      if (!centroid) return nullptr;
      json::Object point;
      // GeoJSON positions put longitude before latitude.
      point.set("coordinates", json::Value(json::Array{json::Value(centroid->lon), json::Value(centroid->lat)}));
      point.set("type", json::Value("Point"));
      scratch = json::Value(std::move(point));
      return &scratch;
    }
    case Kind::AsGeoJson: {
      const json::Value* v = member_of(document, member_);
      if (v == nullptr) return nullptr;
      // Strings are serialized too, so unlike path text they keep their JSON quotes.
      scratch = json::Value(json::to_string(*v));
      return &scratch;
    }
    case Kind::Function: return eval_function(document, scratch);
  }
  return nullptr;
}

std::optional<json::Value> Column::value(const json::Value& document) const {
  json::Value scratch;
  const json::Value* v = resolve(document, scratch);
  if (v == nullptr) return std::nullopt;
  // Only a computed result lives in scratch and can be moved out; a pointer into the document or
  // this column must be copied, since its owner keeps the value.
  if (v == &scratch) return std::optional<json::Value>(std::move(scratch));
  return *v;
}

std::optional<AggregateColumn> aggregate_column(std::string_view name) {
  if (!name.starts_with(kAgg)) return std::nullopt;
  const std::string_view rest = name.substr(kAgg.size());
  // Only the first "__" separates, so the field may contain more of them: "__AGG__SUM__a__b" sums
  // the field "a__b".
  const std::size_t cut = rest.find("__");
  AggregateColumn column;
  column.function = aggregate_function(unicode::to_upper(rest.substr(0, cut)));
  column.field = cut == std::string_view::npos ? std::string("*") : std::string(rest.substr(cut + 2));
  column.text = std::string(name);
  return column;
}

bool is_plain_field(std::string_view name) {
  if (name.find("__") != std::string_view::npos || name.find("->") != std::string_view::npos) return false;
  return name.find_first_of("*()") == std::string_view::npos;
}

bool is_json_path(std::string_view name) { return name.starts_with(kPathText) || name.starts_with(kPathObject); }

bool reads_top_level_member(std::string_view field) { return !field.starts_with(kFunc) && !is_json_path(field); }

}  // namespace varnoke
