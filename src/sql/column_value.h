// The value a statement gives a column, as INSERT and UPDATE both store it, so that one value
// written by either is the same member or the same vector.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace varnoke::sql {

// Columns given a vector: (column name, elements as 32-bit floats), in the order written.
using VectorColumns = std::vector<std::pair<std::string, std::vector<float>>>;

// Files `value`, given for `column`: a non-empty list of numbers is a vector of the column, each
// element narrowed to the nearest 32-bit float (vector_element: InvalidValue for one out of its
// range), which goes to `vectors` (false is returned); a string
// whose text, white space around it aside, is one JSON array or object becomes that value; any other
// value stays. True when `value` is the member the column stores.
bool file_column_value(const std::string& column, json::Value& value, VectorColumns& vectors);

}  // namespace varnoke::sql
