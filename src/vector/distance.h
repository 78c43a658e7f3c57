// Distances between 32-bit float vectors under the four metrics, and between 8-bit code vectors.
// Smaller is always nearer; Dot is the negated dot product. Two vectors of different lengths are
// compared over the shorter one. The eight-lane AVX2/FMA kernels are chosen at run time from a cached
// processor check, so one build runs everywhere; no function here allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "vector/metric.h"

namespace varnoke {

using FloatSpan = std::span<const float>;

namespace kernel_detail {
// Bit 0: AVX2, bit 1: AVX2 and FMA; -1 until the first use detects the processor.
extern std::atomic<int> kernel_flags;
int detect_kernel_flags();
inline int flags() {
  int f = kernel_flags.load(std::memory_order_relaxed);
  return f >= 0 ? f : detect_kernel_flags();
}
}  // namespace kernel_detail

// True when the processor has both AVX2 and FMA and the portable loops are not forced.
inline bool use_avx2_fma_kernels() { return (kernel_detail::flags() & 2) != 0; }
// True when the processor has AVX2 (all the code kernel needs) and the portable loops are not forced.
inline bool use_avx2_kernels() { return (kernel_detail::flags() & 1) != 0; }
// Makes every dispatching call take the portable loops (for tests comparing both paths); turning it
// off restores the processor's own answer.
void force_portable_kernels(bool on);

// The metric's distance, through the kernel when the processor allows it.
float vector_distance(Metric metric, FloatSpan a, FloatSpan b);

// Portable loops: single-precision sums in index order, no fused multiply-add.
float cosine_distance_portable(FloatSpan a, FloatSpan b);
float l2_squared_portable(FloatSpan a, FloatSpan b);
float dot_product_portable(FloatSpan a, FloatSpan b);
float l1_distance_portable(FloatSpan a, FloatSpan b);

// Eight-lane kernels; call only when use_avx2_fma_kernels() holds. dot_product_avx2 returns the
// plain dot product.
float cosine_distance_avx2(FloatSpan a, FloatSpan b);
float l2_squared_avx2(FloatSpan a, FloatSpan b);
float dot_product_avx2(FloatSpan a, FloatSpan b);

// Sum of squared differences over the length of `a`; `b` must hold at least as many codes
// (extra codes of `b` are ignored, a shorter `b` counts only its own length).
std::uint32_t code_l2_squared(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::uint32_t code_l2_squared_portable(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::uint32_t code_l2_squared_avx2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// One distance functor per metric, so the HNSW routines are instantiated once per metric.
struct CosineDistance {
  float operator()(FloatSpan a, FloatSpan b) const {
    return use_avx2_fma_kernels() ? cosine_distance_avx2(a, b) : cosine_distance_portable(a, b);
  }
};
struct L2Distance {
  float operator()(FloatSpan a, FloatSpan b) const {
    return use_avx2_fma_kernels() ? l2_squared_avx2(a, b) : l2_squared_portable(a, b);
  }
};
struct DotDistance {
  float operator()(FloatSpan a, FloatSpan b) const {
    return -(use_avx2_fma_kernels() ? dot_product_avx2(a, b) : dot_product_portable(a, b));
  }
};
struct L1Distance {
  float operator()(FloatSpan a, FloatSpan b) const { return l1_distance_portable(a, b); }
};

}  // namespace varnoke
