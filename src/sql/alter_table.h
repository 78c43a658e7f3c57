// ALTER TABLE t ADD / DROP / RENAME / ALTER: one change of a declared table. Tokens after the
// change are not read.
#pragma once

#include <string>

#include "schema/alter.h"

namespace varnoke::sql {

class Parser;

struct ParsedAlter {
  std::string collection;
  AlterTableOp op;
};

// Positioned on TABLE (after ALTER).
ParsedAlter parse_alter_table(Parser& p);

}  // namespace varnoke::sql
