// Asking the processor for memory about to be read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnoke {

// Asks for every cache line of the `bytes` bytes from `at`. Always inlined: g++ 12 drops calls to a
// function whose only effect is a prefetch.
[[gnu::always_inline]] inline void prefetch_lines(const void* at, std::size_t bytes) {
  if (bytes == 0) return;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63};
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(at) + bytes - 1;
  for (std::uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

}  // namespace varnoke
