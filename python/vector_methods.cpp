// DB methods for vectors: put_vector, get_vector and the HNSW search breadth.
#include <utility>

#include "core/database.h"
#include "methods.h"

namespace varnoke::py::db_methods {

// The vector argument is converted before the database is reached, so a failed conversion stores
// nothing.
Ref put_vector(Call& call) {
  std::string_view key = call.str(0);
  std::string_view field = call.str(1);
  std::vector<float> data = call.vector_data(2);
  call.db().put_vector(key, field, std::move(data));
  return none();
}

// A key or field without a vector gives None rather than an empty list.
Ref get_vector(Call& call) {
  std::string_view key = call.str(0);
  std::string_view field = call.str(1);
  std::optional<std::vector<float>> vector = call.db().get_vector(key, field);
  return vector ? float_list(*vector) : none();
}

// None is passed on to the database as an empty optional.
Ref set_hnsw_ef_search(Call& call) {
  std::optional<std::uint64_t> ef = call.opt_u64(0);
  call.db().set_ef_search(ef);
  return none();
}

}  // namespace varnoke::py::db_methods
