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

Ref explain(Call& call) {
  call.str(0);
  call.flag(1);
  not_available(call, "explain");
}

Ref show(Call& call) {
  call.str(0);
  not_available(call, "show");
}

}  // namespace varnoke::py::db_methods
