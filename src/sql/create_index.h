// CREATE INDEX [name] ON table USING method (field, ...): the index kind and the fields it covers.
// No options are read; tokens after the closing ")" are left unread.
#pragma once

#include <string>
#include <vector>

#include "sql/statements.h"

namespace varnoke::sql {

class Parser;

// From INDEX to the closing ")"; gives Statement::CreateIndex.
Statement parse_create_index(Parser& p);

// USING method (field, ...), shared by CREATE INDEX and REINDEX: the method (any case) and fields.
struct IndexTarget {
  IndexMethod method;
  std::vector<std::string> fields;
};
IndexTarget parse_index_target(Parser& p);

}  // namespace varnoke::sql
