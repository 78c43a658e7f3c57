// Interrupting long engine calls (Ctrl-C in Python). The host installs a poll for the duration of a
// call on its own thread; long loops call check_interrupt(), which now and then asks the poll and
// throws Interrupted when it reports an interrupt. Threads without a poll (pool workers) never ask:
// the poll may run host code that only the calling thread may run.
#pragma once

#include <cstdint>

namespace varnoke {

// True when the host has an interrupt pending.
using InterruptPoll = bool (*)();

// While alive, check_interrupt() on this thread asks `poll`.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoll poll);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPoll outer_;
};

// While alive, check_interrupt() on this thread does nothing: the work it covers would be left half
// done by an interrupt (a write after its log entry, a publish).
class InterruptShield {
 public:
  InterruptShield();
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;
};

// Counts `work` (rows read, paths walked; an HNSW insert counts more) and asks the poll each time
// the count passes kInterruptStride; throws Interrupted (common/error.h) when it reports one.
inline constexpr std::uint32_t kInterruptStride = 4096;
void check_interrupt(std::uint64_t work = 1);

}  // namespace varnoke
