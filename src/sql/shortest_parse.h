// Readers of SELECT ... FROM MATCH SHORTEST and of SELECT over several FROM items. Each reads the
// whole query from the parser's first token and throws SqlError.
#pragma once

#include "sql/parser.h"
#include "sql/shortest_query.h"

namespace varnoke::sql {

ShortestQuery parse_shortest_query(Parser& p);
MultiFromQuery parse_multi_from(Parser& p);

}  // namespace varnoke::sql
