// The columns of a plain SELECT, decoded once when the plan is built. A column is named by a
// top-level member name or by an encoded name the SQL front end builds; the plan's JSON form keeps
// the name as written, and the executors read the decoded column:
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
#include "plan/aggregate.h"

namespace varnoke {

struct PlainCase;

// One column, decoded from its name; evaluated per row without allocating, except for the computed
// result itself. Copies share the decoded CASE expression. Two columns are equal when their names are.
class Column {
 public:
  // Implicit, so that plans spell their columns as names.
  Column(std::string name);
  Column(const char* name) : Column(std::string(name)) {}

  // The name as written, which the plan's JSON form and EXPLAIN show.
  const std::string& name() const { return name_; }
  // The member name the value lands under: the alias of "__AS__" alias 0x01 column; the lower-cased
  // function of an aggregate ("count" for COUNTD); the last path segment of a JSON path; "case"; the
  // field of "__ST_AsGeoJSON__"; the name itself otherwise (computed columns included).
  const std::string& output_name() const { return output_; }
  // The name without one "__AS__" alias 0x01 prefix (the name itself when it has none).
  std::string_view unaliased() const { return std::string_view(name_).substr(unaliased_at_); }
  // The aggregate of a column that is one, under at most one alias; nullptr for any other column.
  const AggregateColumn* aggregate() const { return aggregate_ ? &*aggregate_ : nullptr; }
  // True when the name is a plain field (see is_plain_field).
  bool plain() const { return plain_; }
  // The top-level member a column that reads one (a plain field, aliased or not) reads; nullptr for
  // any other column.
  const std::string* member() const { return kind_ == Kind::Member ? &member_ : nullptr; }

  // The column's value for `document`, or nullptr when it has none. The pointer refers into
  // `document`, into this column, or into `scratch`, which holds computed results.
  const json::Value* resolve(const json::Value& document, json::Value& scratch) const;
  // The same, copied.
  std::optional<json::Value> value(const json::Value& document) const;

  bool operator==(const Column& other) const { return name_ == other.name_; }

 private:
  enum class Kind { Member, Aggregate, Constant, Case, PathText, PathObject, Centroid, AsGeoJson, Function, Absent };

  void decode(std::string_view inner);
  void decode_function(std::string_view encoded);
  const json::Value* walk_path(const json::Value& document) const;
  const json::Value* eval_case(const json::Value& document) const;
  const json::Value* eval_function(const json::Value& document, json::Value& scratch) const;

  std::string name_;
  std::string output_;
  std::size_t unaliased_at_ = 0;
  std::optional<AggregateColumn> aggregate_;
  bool plain_ = false;

  Kind kind_ = Kind::Absent;
  std::string member_;                     // Member, AsGeoJson
  std::vector<std::string> segments_;      // PathText, PathObject
  std::shared_ptr<const PlainCase> case_;  // Case
  json::Value constant_;                   // Constant
  int function_ = -1;                      // Function: a ScalarFunction, or -1 when unknown (null result)
  std::vector<json::Value> args_;          // Function: argument texts, SUBSTRING positions as numbers
};

// The aggregate a name without an alias prefix encodes ("__AGG__" FN ["__" field]); none for any
// other name. HAVING names aggregates this way.
std::optional<AggregateColumn> aggregate_column(std::string_view name);

// A name without "__", "->", '*', '(' or ')': a top-level member that the batch and partial payload
// readers can read.
bool is_plain_field(std::string_view name);
// True for the JSON-path names ("__JP_TEXT__" / "__JP_OBJ__").
bool is_json_path(std::string_view name);
// True when a filter's or a sort's reading of `field` is the payload's top-level member of that
// exact name, the way an ordered index keys it (computed "__FUNC__" and JSON-path columns are not).
bool reads_top_level_member(std::string_view field);

// Splits at every "__", left to right; pieces may be empty.
std::vector<std::string_view> split_encoded(std::string_view text);

}  // namespace varnoke
