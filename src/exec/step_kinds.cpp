/*
 * Turns a step with no evaluation into an SqlError that names it.
 */
#include "exec/step_kinds.h"

#include <string>

#include "common/error.h"

namespace varnoke {

void throw_unsupported_step(const Step& step) {
  throw SqlError(std::string(step_name(step)) + " step is not supported yet");
}

}  // namespace varnoke
