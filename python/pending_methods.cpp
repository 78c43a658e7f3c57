// Methods of DB not built yet. Each converts its arguments and checks the handle as the finished
// method will, then raises OSError "<name> is not available yet". See methods.h for how a method
// moves out of this file.
#include <string>

#include "common/error.h"
#include "methods.h"

namespace varnoke::py::db_methods {

namespace {

[[noreturn]] void not_available(Call& call, const char* name) {
  call.db();
  throw Error(std::string(name) + " is not available yet");
}

}  // namespace

Ref open_s3(Call& call) {
  for (std::size_t i = 0; i < 4; ++i) call.str(i);
  call.u64(4);
  call.opt_str(5);
  call.opt_str(6);
  call.flag(7);
  throw Error("open_s3 is not available yet");
}

Ref bm25_search(Call& call) {
  call.str(0);
  call.str(1);
  call.u64(2);
  not_available(call, "bm25_search");
}

}  // namespace varnoke::py::db_methods
