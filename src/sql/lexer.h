// The tokenizer of the SQL dialect.
#pragma once

#include <string_view>
#include <vector>

#include "sql/token.h"

namespace varnoke::sql {

// Cuts a whole text into tokens, ending with one Eof. Throws SqlError at the first offending
// character (leftmost), or UnexpectedEof naming where a string or block comment that the text does
// not close was opened; nothing of the list is returned then.
std::vector<Token> tokenize_sql(std::string_view text);

}  // namespace varnoke::sql
