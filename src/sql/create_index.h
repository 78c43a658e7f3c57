// CREATE INDEX [name] ON table USING method (field, ...): the index kind and the fields it covers.
// No options are read; tokens after the closing ")" are left unread.
#pragma once

#include "sql/statements.h"

namespace varnoke::sql {

class Parser;

// From INDEX to the closing ")"; gives Statement::CreateIndex.
Statement parse_create_index(Parser& p);

}  // namespace varnoke::sql
