// Ctrl-C during long engine calls. While an Interruptible lives, the engine's long loops ask
// PyErr_CheckSignals now and then (common/interrupt.h) and stop with the exception a handler raised
// (KeyboardInterrupt for Ctrl-C). The handlers run inside the call, so while they do, the call's
// handle counts as exclusively borrowed: a handler that uses it gets RuntimeError instead of running
// beside the engine's half-done work.
#pragma once

#include "call.h"
#include "common/interrupt.h"
#include "types.h"

namespace varnoke::py {

class Interruptible {
 public:
  explicit Interruptible(Call& call);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  InterruptScope scope_;
  DbObject* outer_;
};

}  // namespace varnoke::py
