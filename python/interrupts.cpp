/*
 * Polls Python signal handlers for the engine through a per-thread current handle, which
 * Interruptible sets and its destructor puts back, so nested scopes return to the outer call's
 * handle.
 */
#include "interrupts.h"

#include "py.h"

namespace varnoke::py {

namespace {

thread_local DbObject* t_handle = nullptr;

bool signal_pending() {
  if (t_handle == nullptr) return PyErr_CheckSignals() != 0;  // a static method: no handle to guard
  const std::int64_t held = t_handle->borrow;
  t_handle->borrow = kExclusiveBorrow;
  const int failed = PyErr_CheckSignals();
  // Puts back the saved count, not zero, because the running call still holds its own borrow.
  t_handle->borrow = held;
  return failed != 0;
}

}  // namespace

Interruptible::Interruptible(Call& call) : scope_(signal_pending), outer_(t_handle) {
  t_handle = call.has_handle() ? call.handle() : nullptr;
}

Interruptible::~Interruptible() { t_handle = outer_; }

}  // namespace varnoke::py
