// DB methods for full-text search: bm25_search.
#include "core/database.h"
#include "methods.h"

namespace varnoke::py::db_methods {

Ref bm25_search(Call& call) {
  std::string_view field = call.str(0);
  std::string_view query = call.str(1);
  const std::uint64_t top_k = call.u64(2);
  return slug_score_list(call.db().bm25_search(field, query, top_k));
}

}  // namespace varnoke::py::db_methods
