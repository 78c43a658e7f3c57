// DELETE FROM and UPDATE ... SET over nodes, compiled at parse time into the step pipeline that
// selects the nodes. Both must end at the end of the text: a misspelt WHERE is refused rather than
// read as "no condition".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "sql/statements.h"
#include "sql/where_cond.h"

namespace varnoke::sql {

class Parser;

// The SET values filed by file_column_value into member assignments and vectors.
struct ParsedUpdate {
  std::string collection;
  std::vector<std::pair<std::string, json::Value>> assignments;
  VectorColumns vectors;
  WhereList conditions;
};

// From FROM to the end of the text.
Statement parse_delete_from(Parser& p);
// From UPDATE to the end of the text.
ParsedUpdate parse_update(Parser& p);
Statement build_update_statement(ParsedUpdate update);

// ALL (no collection): Step::All, then each condition compiled; a collection: build_write_steps.
StepList build_delete_steps(const std::optional<std::string>& collection, WhereList conditions);
// Step::One of "collection/key" for the first top-level `_key = 'text'` conjunct (taken out of the
// list), else Step::Collection; then every other condition compiled, in order.
StepList build_write_steps(const std::string& collection, WhereList conditions);

}  // namespace varnoke::sql
