/*
 * Keeps a poll, a shield count and a work count per thread; scopes nest by restoring the outer
 * poll, shields by counting.
 */
#include "common/interrupt.h"

#include <algorithm>

#include "common/error.h"

namespace varnoke {

namespace {

thread_local InterruptPoll t_poll = nullptr;
thread_local std::uint32_t t_shields = 0;
thread_local std::uint32_t t_work = 0;

}  // namespace

InterruptScope::InterruptScope(InterruptPoll poll) : outer_(t_poll) { t_poll = poll; }

InterruptScope::~InterruptScope() { t_poll = outer_; }

InterruptShield::InterruptShield() { ++t_shields; }

InterruptShield::~InterruptShield() { --t_shields; }

void check_interrupt(std::uint64_t work) {
  if (t_poll == nullptr || t_shields > 0) return;
  // Capped at the stride, so the sum stays below 8192 and huge work cannot wrap the counter.
  t_work += static_cast<std::uint32_t>(std::min<std::uint64_t>(work, kInterruptStride));
  if (t_work < kInterruptStride) return;
  t_work = 0;
  if (t_poll()) throw Interrupted();
}

}  // namespace varnoke
