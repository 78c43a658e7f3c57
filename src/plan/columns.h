// Resolving a column name of a plain SELECT against one node's document. A column name is a top-level
// member name or an encoded name built by the SQL front end:
//   "__AS__" alias 0x01 inner        the inner column (aliases nest)
//   "__AGG__" fn "__" field           an aggregate: no value here
//   "__CASE__" PlainCase JSON         the CASE expression
//   "__JP_TEXT__" / "__JP_OBJ__" path  the value at the path ("__"-separated), as text / as is
//   "__ST_Centroid__" any             a GeoJSON Point at the centroid of the node's geometry
//   "__ST_AsGeoJSON__" field          the member written as compact JSON text
//   "__FUNC__" fn ("__" arg)*         a scalar function
// Member names are matched exactly, at the top level only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace varnoke {

struct PlainCase;

// A column name decoded once per query and then evaluated per row without allocating, except for the
// computed result itself.
class Column {
 public:
  explicit Column(std::string_view name);
  Column(Column&&) noexcept;
  Column& operator=(Column&&) noexcept;
  ~Column();

  // The column's value for `document`, or nullptr when it has none. The pointer refers into
  // `document`, into this column, or into `scratch`, which holds computed results.
  const json::Value* resolve(const json::Value& document, json::Value& scratch) const;
  // The same, copied.
  std::optional<json::Value> value(const json::Value& document) const;

  bool is_aggregate() const { return kind_ == Kind::Aggregate; }

 private:
  enum class Kind { Member, Aggregate, Constant, Case, PathText, PathObject, Centroid, AsGeoJson, Function, Absent };

  const json::Value* walk_path(const json::Value& document) const;
  const json::Value* eval_case(const json::Value& document) const;
  const json::Value* eval_function(const json::Value& document, json::Value& scratch) const;

  Kind kind_ = Kind::Absent;
  std::string member_;                 // Member, AsGeoJson
  std::vector<std::string> segments_;  // PathText, PathObject
  std::unique_ptr<PlainCase> case_;    // Case
  json::Value constant_;               // Constant
  int function_ = -1;                  // Function: a ScalarFunction, or -1 when unknown (null result)
  std::vector<json::Value> args_;      // Function: argument texts, SUBSTRING positions as numbers
};

// One-off forms of Column::value.
std::optional<json::Value> column_value(std::string_view name, const json::Value& document);
// The two JSON-path encodings; any other name is a member lookup.
std::optional<json::Value> json_path_text(std::string_view name, const json::Value& document);

// Splits at every "__", left to right; pieces may be empty.
std::vector<std::string_view> split_encoded(std::string_view text);

}  // namespace varnoke
