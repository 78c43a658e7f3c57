// HugePageAllocator: the allocator of large arrays that are filled once, soon after they are made
// (a build's scratch lists). A block of a huge page or more is aligned to one and advised to use
// them where the system gives them, so that filling it takes one fault per 2 MiB instead of one
// per 4 KiB; smaller blocks come from the ordinary allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace varnoke {

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* block = ::operator new (bytes, std::align_val_t{alignment(bytes)});
#ifdef MADV_HUGEPAGE
    // Whole huge pages only: the part of the last one past the block may belong to another.
    if (alignment(bytes) == kHugePage) ::madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) { ::operator delete (block, std::align_val_t{alignment(n * sizeof(T))}); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static std::size_t alignment(std::size_t bytes) { return bytes >= kHugePage ? kHugePage : alignof(T); }
};

}  // namespace varnoke
