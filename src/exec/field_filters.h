// The field filter steps (WhereEq … WhereIsNull): one condition on one field of each node, answered
// from the scan collection's ordered index when that gives exactly the per-node answer, else by
// testing each node. The per-node tests are also the meaning of these steps inside NOT, OR and HAVING.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/node_id.h"
#include "plan/columns.h"

namespace varnoke {

class Database;
struct EvalFrame;
struct StepMark;
struct Step;

// How a filter reads its field from a document: a "__FUNC__" name is a computed column, a
// "__JP_TEXT__" / "__JP_OBJ__" name a JSON path (both decoded once, here), any other name the
// top-level member of exactly that name (a dot is part of the name).
class FieldReader {
 public:
  // `field` must outlive the reader.
  explicit FieldReader(std::string_view field);

  // The value, or nullptr when missing. The pointer refers into `document` or `scratch`.
  const json::Value* read(const json::Value& document, json::Value& scratch) const;
  // True for a top-level member (neither a computed column nor a JSON path).
  bool reads_member() const { return !column_; }

 private:
  std::string_view field_;
  std::optional<Column> column_;  // computed columns and JSON paths
};

// The field of WhereEq … WhereIsNull (the ten field filter steps); nullptr for any other step.
const std::string* filter_field(const Step& step);

// The truth of a field filter step for a field value (nullptr when missing): a missing value makes
// WhereNeq true, WhereIsNull true unless negated, and every other test false.
bool field_test_holds(const Step& step, const json::Value* value);

// True when every listed value is structurally equal to some element (true for an empty list).
bool array_contains_all(const json::Array& elements, const std::vector<json::Value>& values);

// Structural equality, except that two numbers compare as 64-bit floats (1 equals 1.0).
bool values_equal_as_filter(const json::Value& a, const json::Value& b);

// Whether the members of `collection` that pass `step` are told by one pass over the member's
// number column laid out by the slots of the member list (NumberColumns::lay_out_slots): the step
// is a numeric test of a top-level member, and the list is long enough and can be laid out.
bool number_column_serves(const Database& db, std::uint64_t collection, const Step& step);

// Where number_column_serves: the members of `collection` that pass `step`, in member order, from
// that pass (paged: over the files' list, the members written since the open then tested as any set).
std::vector<NodeId> collection_number_matches(const Database& db, std::uint64_t collection, const Step& step);

// Narrows the frame's set by a field filter step, keeping order and duplicates: from the index
// its mark names (IndexFilter), or by a test of each node.
void apply_field_filter(EvalFrame& frame, const Step& step, const StepMark& mark);

}  // namespace varnoke
