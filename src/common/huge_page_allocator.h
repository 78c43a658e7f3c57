// Blocks backed by huge pages where the system gives them: a block of a huge page or more is aligned
// to one and advised to use them, so that filling it takes one fault per 2 MiB instead of one per
// 4 KiB, and reading it at random misses address translation far less often; smaller blocks take
// the alignment their user asks for. HugePageAllocator serves containers filled once, soon after
// they are made (a build's scratch lists).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace varnoke {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages over [start, start + bytes). Advice only: its failure changes nothing.
inline void advise_huge_pages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  ::madvise(start, bytes, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

inline std::size_t huge_block_alignment(std::size_t bytes, std::size_t small_alignment) {
  return bytes >= kHugePage ? kHugePage : small_alignment;
}

// A block of `bytes`, aligned to a huge page when it spans one, else to `small_alignment`. Throws
// std::bad_alloc.
inline void* allocate_huge_block(std::size_t bytes, std::size_t small_alignment) {
  const std::size_t alignment = huge_block_alignment(bytes, small_alignment);
  void* block = ::operator new (bytes, std::align_val_t{alignment});
  // Whole huge pages only: the part of the last one past the block may belong to another.
  if (alignment == kHugePage) advise_huge_pages(block, bytes / kHugePage * kHugePage);
  return block;
}

// Frees a block of allocate_huge_block with the same size and small alignment.
inline void free_huge_block(void* block, std::size_t bytes, std::size_t small_alignment) {
  ::operator delete (block, std::align_val_t{huge_block_alignment(bytes, small_alignment)});
}

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_huge_block(n * sizeof(T), alignof(T))); }
  void deallocate(T* block, std::size_t n) { free_huge_block(block, n * sizeof(T), alignof(T)); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace varnoke
