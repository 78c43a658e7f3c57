/*
 * Replaces the test binary's global operator new and delete so that allocations can be made to
 * fail on demand. Each form of new ends in allocate, which first asks injected_failure whether the
 * calling thread's countdown has run out; each delete hands its pointer to free. Countdown and
 * failure flag belong to one thread, so arming a thread leaves the running ones alone. Only the
 * starting countdown of later threads is shared, hence the atomic.
 */
#include "failing_allocations.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// The allocations_left of threads yet to start.
std::atomic<long> new_thread_point{-1};
// Allocations left before they start failing; negative: none fails.
thread_local long allocations_left = new_thread_point.load();
thread_local bool failed = false;

// Zero is not decremented, so once it is reached each further allocation fails until the countdown
// is set again. From 2, two allocations pass (2 to 1, 1 to 0) and the third fails.
bool injected_failure() {
  if (allocations_left < 0) return false;
  if (allocations_left > 0) {
    --allocations_left;
    return false;
  }
  failed = true;
  return true;
}

void* allocate(std::size_t n, std::size_t alignment) {
  if (injected_failure()) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for a failure below.
  n = n == 0 ? 1 : n;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at alignment 64
  // become (100 + 63) / 64 * 64 = 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// An injected failure still sets the flag here, so allocation_failed reports it even when the
// caller copes with the null.
void* allocate_or_null(std::size_t n, std::size_t alignment) noexcept {
  try {
    return allocate(n, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Every form of new goes through the hook (and every delete through free): the library's own
// nothrow calls, such as stable_sort's buffer, would otherwise pair the runtime's new with free.
void* operator new(std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, alignof(std::max_align_t));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, alignof(std::max_align_t));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace varnoke {

void fail_allocations_from(long point) {
  failed = false;
  allocations_left = point;
}

bool allocation_failed() { return failed; }

void fail_allocations_on_new_threads(long point) { new_thread_point.store(point); }

}  // namespace varnoke
