// Work spread over threads of the engine's own, where a thread that cannot start is no failure:
// its share runs on the caller's thread instead.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace varnoke {

// The CPUs the calling thread may run on: work spreads over those, never over CPUs the caller kept
// it from.
inline std::size_t caller_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// A new thread's first allocation gives it a malloc arena (a reserved heap it grows in place), and
// its first touch of a thread-local variable of this module allocates the module's thread-local
// block there. glibc ends the process when that block finds no memory. So before it touches
// anything thread-local, a thread makes an allocation of this size (below malloc's mapping
// threshold, so an arena serves it) and gives its work back when that fails or was served by a
// mapping of its own: glibc's sign that no arena could be reserved, when every later allocation
// needs fresh address space, the thread-local block's too. Under AddressSanitizer malloc is its own,
// with no glibc chunk header to read.
inline constexpr std::size_t kThreadStartProbe = std::size_t{64} << 10;

inline bool thread_can_allocate() noexcept {
  void* probe = std::malloc(kThreadStartProbe);
  if (probe == nullptr) return false;
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kIsMapped = 2;  // a chunk header's flag: mapped on its own, outside an arena
  std::size_t header = 0;               // the chunk's size word, just before the bytes handed out
  std::memcpy(&header, reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(probe) - sizeof header),
              sizeof header);
  const bool own_mapping = (header & kIsMapped) != 0;
#else
  const bool own_mapping = false;
#endif
  std::free(probe);
  return !own_mapping;
}

// Runs `work(0)` on the caller's thread and `work(1)` … `work(n - 1)` on threads of their own; a
// share whose thread cannot start, or finds no memory to start with, runs on the caller's thread
// after its own. Returns each share's failure once all have ended.
template <typename Work>
std::vector<std::exception_ptr> run_on_threads(std::size_t n, Work work) {
  std::vector<std::exception_ptr> failures(n);
  // Set by a thread that gave its share back, before it touched anything thread-local.
  const std::unique_ptr<std::atomic<bool>[]> given_back(new std::atomic<bool>[n]());
  auto guarded = [&](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(n - 1);
  std::size_t started = 1;
  try {
    for (; started < n; ++started) {
      workers.emplace_back([&, i = started] {
        if (thread_can_allocate()) {
          guarded(i);
        } else {
          given_back[i].store(true, std::memory_order_relaxed);
        }
      });
    }
  } catch (const std::system_error&) {
    // The system gives no more threads now.
  } catch (const std::bad_alloc&) {
    // Nor the memory to start one.
  }
  guarded(0);
  for (std::size_t i = started; i < n; ++i) guarded(i);
  for (std::thread& worker : workers) worker.join();
  for (std::size_t i = 1; i < started; ++i) {
    if (given_back[i].load(std::memory_order_relaxed)) guarded(i);
  }
  return failures;
}

}  // namespace varnoke
