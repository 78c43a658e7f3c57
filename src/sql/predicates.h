// The index-backed predicate functions of a WHERE clause: the spatial ST_ functions, VECTOR_NEAR,
// BM25(...) > n and SEARCH. Each reader starts right after the function name.
#pragma once

#include <string>
#include <string_view>

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/where_cond.h"

namespace varnoke::sql {

inline constexpr std::uint64_t kMaxVectorNearK = 1000000;

// `upper` is the upper-cased function name: ST_AREA, ST_LENGTH, ST_WITHIN, ST_DWITHIN, ST_CONTAINS,
// ST_DISTANCE, ST_PERIMETER or ST_INTERSECTS.
WhereCond parse_spatial_predicate(Parser& p, std::string_view upper);
WhereCond parse_vector_near(Parser& p);
// BM25(column, 'query') followed by > n or >= n.
WhereCond parse_bm25_filter(Parser& p);
// SEARCH('query' [, typo => n]).
WhereCond parse_search(Parser& p);

// POLYGON((x y, ...)), vertices stored latitude first.
Polygon parse_polygon(Parser& p);
// ((x y, ...)) after the POLYGON name.
Polygon parse_polygon_ring(Parser& p);

// Whether `upper` names one of the predicate functions above.
bool is_predicate_function(std::string_view upper);
WhereCond parse_predicate_function(Parser& p, std::string_view upper);

}  // namespace varnoke::sql
