// CREATE INDEX [name] ON table USING method (field, ...) [WITH (name = value, ...)]: the index kind,
// the fields it covers and its build options; tokens after that are left unread.
#pragma once

#include <string>
#include <utility>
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

// (name = value, ...) after WITH: names lower-cased; a number must be whole and not negative.
std::vector<std::pair<std::string, std::string>> parse_index_options(Parser& p);

}  // namespace varnoke::sql
