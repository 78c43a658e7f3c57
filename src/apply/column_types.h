// The type check of values against the declared columns of a table, run before a statement
// stores them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "schema/column.h"

namespace varnoke {

// Each column, in declared order, whose name is a member of `document` with a non-null value must
// accept it; the first mismatch is InvalidValue "field '{}': expected {}, got {}". A document that
// is not an object passes.
void check_field_types(const std::vector<FieldDef>& columns, const json::Value& document);
// The same for assignments: for each pair in order, the first column of that name decides; a name
// no column has passes.
void check_field_types(const std::vector<FieldDef>& columns,
                       const std::vector<std::pair<std::string, json::Value>>& assignments);

}  // namespace varnoke
